// The transfer methods against a real API manager whose destination manager sends to a real
// receiver on 127.0.0.1: the record key by key, the list filters, who reaches which transfer,
// and suspend, resume, rates, priority, fail, delete and the wait on a running transfer.
#include <boost/filesystem.hpp>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "apimanagertest.h"

#include "arch/clock.h"

#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifest.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/id.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiver.h"
#include "server/sender/ratebalancer.h"

namespace vq::apitest {
namespace {

namespace fs = boost::filesystem;

// Bits 0 to 33 and bit 62. Bit 61 is clear, so kDefaultWord | kWrangler differs from this word in
// exactly one bit.
constexpr u64 kDefaultWord = 0x40000003ffffffffull;
constexpr u64 kWrangler = 1ull << 61;
constexpr u32 kLoopback = 0x7F000001;
// The longest a poll may take. It bounds a failing test; a condition that holds sooner ends the
// wait sooner.
constexpr u64 kWaitMs = 30000;
// Both token users carry this same token; the session alone tells them apart.
constexpr const char* kToken = "ABCDEFG-ABCD-ABCDEFG";

// Who a connection acts as; test.loginAs {"who": n} picks one.
enum Who : u32 { Owner, Other, TokenOwn, TokenOther, Wrangler, Count };

// An API server whose connections can change their user at will. test.loginAs writes the chosen
// User into the connection's data, so the login belongs to one connection and each further client
// has to log in for itself.
class TransferServer : public Server {
public:
    TransferServer() : Server(false) {
        (void)mgr.registerCommand("test.loginAs", [this](const Input& in, Output& out,
                                                          const APIServer::AliveProbe&) {
            u32 who = 0;
            (void)in.parameters->getRequired("who", who);
            // users is read through this at call time, so the handler sees what SetUp assigned
            // after the constructor had run. at() throws on a number past the end.
            APIManager::connectionData(in).user = users.at(who);
            out.message = "logged on";
            return true;
        });
        // Runs only once the extra command is registered, so no connection can find it missing.
        run();
    }
    // Indexed by Who, so its order must be that of the enum. It is empty until SetUp fills it,
    // which has to happen before a client logs in.
    std::vector<User::Ptr> users;
};

// Makes a user of the given account with exactly the given permission word. A failed
// authentication is recorded as a test failure, but the user is returned all the same.
User::Ptr trusted(const char* name, uid_t uid, u64 word) {
    User::Ptr u = User::makeTrustedUser(name, w4::WinSID::forUid(uid));
    EXPECT_TRUE(u->authenticate(""));
    u->setPermissions(static_cast<Permission>(word));
    return u;
}

// The token user takes the owner's name and SID. What sets it apart from the owner, and from
// another token user of that account, is the token and the session, which is what the access tests
// rely on.
User::Ptr tokenUser(const User::Ptr& owner, const char* session) {
    User::Ptr u = User::makeTokenUser(owner->getUserName(), owner->getSid(), {kToken, session},
                                      RootPath(), static_cast<Permission>(kDefaultWord));
    EXPECT_TRUE(u->authenticate(""));
    return u;
}

// Each test gets its own temporary directory, API server, receiver and client. Transfers and
// destinations are made in-process through manager(), while everything under test goes over the
// client's connection as the user last chosen by loginAs.
class TransferMethodsTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetThreadImpersonationName();
        // The managers are process-wide raw pointers that this fixture owns. One still set here
        // would be overwritten and lost, so the setup stops instead.
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = new TriggerManager();
        EventLog::sEventLog = new EventLog();
        ASSERT_TRUE(EventLog::sEventLog->start());
        // Resolves symbolic links once, so that every path built from root below is already in its
        // final form.
        root = fs::canonical(tmp.path()).string();
        // The other account's transfers read their trees as that account.
        fs::permissions(root, fs::perms(0755));
        fs::create_directories(root + "/staging");
        fs::create_directories(root + "/recv-state");
        owner = userWithWord(static_cast<Permission>(kDefaultWord));
        // In the order of Who. Other and Wrangler are the same account with the same SID and
        // differ only in the kWrangler bit, so where the two get different answers, that bit is
        // the cause.
        srv.users = {owner, trusted("nobody", 65534, kDefaultWord), tokenUser(owner, "s1"),
                     tokenUser(owner, "s2"), trusted("nobody", 65534, kDefaultWord | kWrangler)};

        staging = std::make_unique<ReceiverStaging>(root + "/staging");
        // The receiver is given plain pointers to the staging and to the manager, so both have to
        // outlive it; the order of the members below sees to that.
        receiver = std::make_unique<Receiver>(staging.get(), &receiverSideManager);
        receiver->setRateBalancer(balancer);
        ReceiverSettings s;
        s.persistentStateDirectory = root + "/recv-state";
        for (u32 i = 0; i < ServerUidBytes; ++i)
            s.serverUid[i] = u8(i + 3);
        s.instanceId = makeInstanceId();
        s.authRequired = true;
        // Port 0 lets the system pick a free port, so that tests running side by side do not
        // collide. The real port is known only after start().
        s.bindAddress = NetAddress(kLoopback, 0);
        s.localToken.enabled = true;
        s.localToken.userName = owner->getUserName();
        s.localToken.password = "";
        s.writerThreads = 2;
        ASSERT_TRUE(receiver->start(s));

        manager().setRateBalancer(balancer);
        DestinationManager::InitOptions o;
        // Read from the running receiver, since the settings only hold port 0. This is why the
        // receiver starts before the destination manager's init.
        o.receivePorts = {receiver->localAddress().port()};
        // A derived fixture changes the options here, after root is set and before init reads
        // them.
        adjust(o);
        manager().init(o);
        ASSERT_TRUE(client.connect(srv.port()));
    }
    // Takes things down from the outside in: the client first, then the senders, then the receiver
    // they send to, and last the process-wide event log and trigger manager.
    void TearDown() override {
        client.close();
        // The stop is requested first and then carried out, and both come before clear(), so that
        // the manager is emptied with its senders stopped.
        manager().requestStopSenders();
        manager().stopSenders();
        manager().clear();
        receiver->stop();
        (void)EventLog::sEventLog->stop();
        delete EventLog::sEventLog;
        EventLog::sEventLog = nullptr;
        delete TriggerManager::sManager;
        // Back to null, because the next SetUp asserts that it finds no trigger manager.
        TriggerManager::sManager = nullptr;
    }

    // A fixture's own settings of the destination manager, before its init.
    virtual void adjust(DestinationManager::InitOptions&) {}
    // The server's own destination manager. Objects made through it directly skip the API and its
    // checks but are visible to API calls at once.
    DestinationManager& manager() { return srv.mgr.mDestinationManager; }

    // Sends one request on the fixture's client and returns its reply. params is the text of a
    // whole JSON object.
    Reply call(const std::string& method, const std::string& params = "{}") {
        return client.call(request(method, params));
    }
    // A failed ASSERT returns from this helper only; the test itself goes on, with the failure
    // recorded and the connection's earlier user in place.
    void loginAs(RawClient& c, Who who) {
        ASSERT_TRUE(c.call(request("test.loginAs", "{\"who\": " + std::to_string(who) + "}")).success);
    }
    void loginAs(Who who) { loginAs(client, who); }

    // Makes a destination owned by srv.users[who] and returns its id. It comes back only after the
    // sender has taken over the new rate, so that transfers created next do not start at the old
    // one.
    std::string createDestination(const NetAddress& to, Who who = Owner) {
        DestinationManager::DestinationInfo info;
        info.destinationAddress = to;
        info.senderPort = -1;
        const auto made = manager().createDestination(srv.users[who], info, -1.0);
        EXPECT_TRUE(made.success) << made.message;
        // Near what loopback takes, so that an unlimited transfer is done in a moment.
        if (auto sender = manager().senderForTest(made.value.connection.connectionId)) {
            Sender::ConnectionParams params;
            params.hasSendRate = true;
            params.sendRate = 20e6f;
            const AsyncResponse<std::string> applied = sender->updateConnectionParams(params);
            // The order of the conditions matters: requestData is checked for null before the
            // polling lambda follows it.
            EXPECT_TRUE(applied.success && applied.requestData &&
                        qvtest::eventuallyWithinMs([&] { return applied.requestData->isFinished(); },
                                                   kWaitMs));
        }
        return made.value.info.destinationId;
    }

    // What a test needs afterwards: the id for the API calls and the two trees to compare.
    struct Made {
        std::string id;
        std::string src;
        std::string dst;
    };

    // A transfer of files of the given sizes, made in-process as the creation method would.
    // rateKbps limits it (24: 3000 bytes a second, so that it keeps sending).
    struct Options {
        Who who = Owner;
        // In kbit/s. A negative rate means no limit, and the record then shows sendRateMax as
        // null.
        double rateKbps = -1.0;
        std::map<std::string, std::string> userData;
        // In microseconds, while the record gives seconds: 2500000 is read back as 2.5.
        u64 timeoutMicros = 0;
        u32 readWriteFlags = ReadWriteFlag_Read | ReadWriteFlag_Write;
        u32 checkpointSeconds = 0;  // 0: the default
    };
    // Writes a source tree, builds its manifest and hands both to the destination manager. o.who
    // decides only who makes the transfer: the files are collected as owner, and the manifest and
    // the request name owner as the transfer's user.
    Made createTransfer(const std::string& destinationId, const std::vector<u64>& sizes,
                        const Options& o) {
        Made m;
        const std::string tag = std::to_string(mTransfers);
        // The id is needed before the manager hands one out, because the manifest is built with
        // it. It is therefore predicted from a counter that has to keep step with the manager's
        // own numbering, so every transfer of a test must be made through this method.
        m.id = formatObjectId(ObjectType_Transfer, srv.mgr.instanceId(), mTransfers++);
        m.src = root + "/src-" + tag;
        m.dst = root + "/dst-" + tag;
        fs::create_directories(m.src);
        // Files f0, f1 and so on. The second argument of randomBytes differs from file to file:
        // mTransfers is already 1 for the first transfer, so its files get 38, 39, 40, and those
        // of the second start at 45.
        for (size_t i = 0; i < sizes.size(); ++i)
            qvtest::writeFile(m.src + "/f" + std::to_string(i),
                              qvtest::randomBytes(sizes[i], u32(31 + i + 7 * mTransfers)));
        const User::Ptr& user = srv.users[o.who];
        ManifestMaker::FileLists lists;
        std::string error;
        EXPECT_TRUE(ManifestMaker::collectFiles(lists, {{m.src, "", {}, {}}}, *owner, 0, 0, &error))
            << error;
        // The number of entries over all lists, which the manager is told along with the
        // manifests.
        u64 entries = 0;
        for (const auto& list : lists.lists)
            entries += list.size();
        // Starts out as an error, so a maker that leaves it untouched fails the check below.
        Outcome<ManifestMaker::TransferManifest> manifest("unset", ErrorType_OperationFailed);
        ManifestMaker::createTransferManifest(
            lists, manifest, m.dst, owner->getUserName(), "", "", owner->getUserName(), "",
            Manifest::ManifestFlags_Checksums | Manifest::ManifestFlags_WaitForFiles, 1, 3, 0,
            m.id, {}, "", u64{1} << 40);
        EXPECT_TRUE(manifest.success) << manifest.message;
        TransferRequest r;
        r.destinationId = destinationId;
        // Uses the counter after its increment, so transfer number 0 goes with manifest number 1.
        r.manifestId = formatObjectId(ObjectType_Manifest, srv.mgr.instanceId(), mTransfers);
        r.destinationPath = m.dst;
        r.transferUserName = owner->getUserName();
        r.manifestConfiguration.overwriteMode = 3;
        r.manifestConfiguration.readWriteFlags = o.readWriteFlags;
        r.transferConfiguration.sendRateMax = o.rateKbps;
        r.userData = o.userData;
        r.timeout = o.timeoutMicros;
        // Zero leaves the configuration's own value in place, which the record shows as 120
        // seconds.
        if (o.checkpointSeconds != 0)
            r.transferConfiguration.checkpointFrequencySeconds = o.checkpointSeconds;
        const auto made = manager().createTransfer(user, r, manifest.value.manifests,
                                                   manifest.value.completion, entries);
        EXPECT_TRUE(made.success) << made.message;
        // r.transferId was never set here, so the manager filled it in. A mismatch means that the
        // predicted id, and the manifest built with it, belong to no transfer or to another one.
        EXPECT_EQ(m.id, r.transferId);
        return m;
    }

    Made createTransfer(const std::string& destinationId, const std::vector<u64>& sizes) {
        return createTransfer(destinationId, sizes, Options());
    }
    static Options as(Who who) {
        Options o;
        o.who = who;
        return o;
    }

    // 24 kbit/s, the floor: 3000 bytes a second keep a transfer sending for a while.
    static Options slow() {
        Options o;
        o.rateKbps = 24.0;
        return o;
    }

    // True when nothing but heartbeats (counted) arrives within ms.
    static bool onlyHeartbeats(RawClient& c, u32 ms) {
        // The deadline is fixed once, so heartbeats that keep coming do not stretch the window.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string text;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // The remaining time is tested before the cast, since a negative count would turn into
            // a huge u32. A receive that brings nothing ends the wait just as the deadline does.
            if (left.count() <= 0 || !c.receiveMessage(&text, u32(left.count())))
                return true;
            // The message that made this fail has been taken off the connection, so a later
            // answer() cannot return it.
            if (text.find("\"_heartbeat\"") == std::string::npos)
                return false;
            // The tally stays on the client, so a test can check after the wait that heartbeats
            // did arrive.
            ++c.heartbeats;
        }
    }

    // Uses the fixture's client unless another is given; the reply depends on the user that
    // connection is logged in as.
    Reply get(const std::string& id, RawClient* c = nullptr) {
        return (c ? *c : client).call(request("send.getTransfer", "{\"transferId\": " + jsonText(id) + "}"));
    }
    std::string statusOf(const std::string& id) { return get(id).stringAt("status"); }
    // Polls through the API, so the fixture's client must be logged in as a user who can see the
    // transfer.
    bool becomes(const std::string& id, const std::string& status) {
        return qvtest::eventuallyWithinMs([&] { return statusOf(id) == status; }, kWaitMs);
    }

    // The result of an asynchronous change, once its request finished.
    Reply change(const std::string& method, const std::string& params) {
        // The first reply only says that the request was accepted, and the outcome comes from
        // getRequestResult. An unknown priority lane, for example, starts well and fails in the
        // result. A method that refuses in its first reply must be tested with call(), since this
        // helper reports that as a test failure.
        Reply started = call(method, params);
        EXPECT_TRUE(started.success) << started.text;
        const u64 requestId = started.u64At("requestId");
        EXPECT_NE(~0ull, requestId) << started.text;
        return call("getRequestResult", "{\"requestId\": " + std::to_string(requestId) + "}");
    }
    // A transfer not yet in its lane refuses the suspension; the test waits until it is in.
    Reply suspend(const std::string& id) {
        // Each round sends a new suspension request. The reply lives outside the lambda so that
        // the last one can be printed if the time runs out.
        Reply r;
        EXPECT_TRUE(qvtest::eventuallyWithinMs(
            [&] {
                r = change("send.suspendTransferAsync", idParams(id));
                return r.success;
            },
            kWaitMs))
            << r.text;
        return r;
    }
    // The extra parameters are put in before the closing brace and must begin with a comma: id x
    // with ", \"priority\": 7" gives {"transferId": "x", "priority": 7}.
    std::string idParams(const std::string& id, const std::string& more = "") {
        return "{\"transferId\": " + jsonText(id) + more + "}";
    }

    // Returns the ids in the order of the list. A failed reply is reported here, so that a test
    // which expects an empty list does not pass on an error.
    static std::vector<std::string> ids(const Reply& list) {
        std::vector<std::string> out;
        EXPECT_TRUE(list.success) << list.text;
        if (list.ret() && list.ret()->IsArray())
            for (const auto& t : list.ret()->GetArray())
                out.push_back(t["transferId"].GetString());
        return out;
    }

    // Declared first and so destroyed last: the directory is still there while the server and the
    // receiver are destroyed.
    qvtest::TempDir tmp;
    std::string root;
    User::Ptr owner;
    TransferServer srv;
    RawClient client;
    // One balancer shared by the receiver and the destination manager.
    std::shared_ptr<RateBalancer> balancer =
        std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
    // Declared before the receiver, which holds a plain pointer to it, and so destroyed after it.
    std::unique_ptr<ReceiverStaging> staging;
    // The receiver's RPC side needs a sending side of its own that outlives the test.
    DestinationManager receiverSideManager{0x5E2BE2000000ull, nullptr, nullptr};
    std::unique_ptr<Receiver> receiver;
    // The number of the next transfer, in step with the manager's numbering.
    u64 mTransfers = 0;
};

TEST_F(TransferMethodsTest, RecordOfACompleteTransferKeyByKey) {
    loginAs(Owner);
    const std::string dest = createDestination(receiver->localAddress());
    // Taken before the transfer is made, as the lower bound for its request time.
    const u64 before = w4::wallClockMicros();
    Options o;
    o.userData = {{"b", "2"}, {"a", "1"}};
    o.timeoutMicros = 2500000;
    o.readWriteFlags |= ReadWriteFlag_Handler;  // the engine keeps per-file flags
    // Covers an empty file, a single byte and a larger one.
    const Made t = createTransfer(dest, {0, 1, 300, 70000}, o);
    const Reply done = call("send.waitForTransfer", idParams(t.id));
    ASSERT_TRUE(done.success) << done.text;
    EXPECT_EQ("Transfer finished.", done.message);
    qvtest::expectSameTree(t.src, t.dst);

    // The comparison below is on vectors, so the order of the keys is checked as well as their
    // presence. A key added to the record has to be added here, in its place.
    const std::vector<std::string> keys = {
        "transferId", "destinationId", "manifestId", "destinationPath", "status", "errorMessage",
        "processing", "userData", "priority", "priorityLane", "overwriteMode",
        "fileTimeResolutionMicroseconds", "timeoutSeconds", "minCipher", "owner",
        "transferOwner", "ownerToken", "ownerTokenSession", "sendRateMax",
        "checkpointFrequencySeconds", "requestTime", "snapshotTime", "queueTime", "startTime",
        "endTime", "blockSize", "blocksAcked", "blocksRetransmitted", "blocksSent", "bytesRecv",
        "bytesSent", "packetsRecv", "packetsSent", "totalBlocks", "totalBytes",
        "transferSendRate", "transferDataSendRate", "transferThroughputRate",
        "transferFileReadRate", "transferNetSendRate"};
    auto keysOf = [](const rapidjson::Value& v) {
        std::vector<std::string> out;
        for (const auto& m : v.GetObject())
            out.push_back(m.name.GetString());
        return out;
    };
    // A reference into the reply, so done has to stay alive as long as r is used.
    const rapidjson::Value& r = *done.ret();
    EXPECT_EQ(keys, keysOf(r));
    EXPECT_EQ(t.id, std::string(r["transferId"].GetString()));
    EXPECT_EQ(dest, std::string(r["destinationId"].GetString()));
    EXPECT_EQ(32u, r["manifestId"].GetStringLength());
    EXPECT_EQ(t.dst, std::string(r["destinationPath"].GetString()));
    EXPECT_EQ("complete", std::string(r["status"].GetString()));
    EXPECT_EQ("", std::string(r["errorMessage"].GetString()));
    EXPECT_FALSE(r["processing"].GetBool());
    // The options named b first. They are kept in a std::map, which sorts its keys, so a comes
    // first in the record.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), keysOf(r["userData"]));
    EXPECT_EQ("2", std::string(r["userData"]["b"].GetString()));
    // Neither the priority nor the lane was set by the request, so these are the server's
    // defaults.
    EXPECT_EQ(100u, r["priority"].GetUint());
    EXPECT_EQ("normal", std::string(r["priorityLane"].GetString()));
    EXPECT_EQ(3u, r["overwriteMode"].GetUint());
    EXPECT_EQ(0u, r["fileTimeResolutionMicroseconds"].GetUint());
    EXPECT_DOUBLE_EQ(2.5, r["timeoutSeconds"].GetDouble());
    EXPECT_EQ(2u, r["minCipher"].GetUint());
    EXPECT_EQ(owner->getUserName(), r["owner"].GetString());
    EXPECT_EQ(owner->getUserName(), r["transferOwner"].GetString());
    EXPECT_EQ("", std::string(r["ownerToken"].GetString()));
    EXPECT_EQ("", std::string(r["ownerTokenSession"].GetString()));
    // The rate was left at -1, which is no limit, and that is shown as null and not as a number.
    EXPECT_TRUE(r["sendRateMax"].IsNull());
    EXPECT_EQ(120u, r["checkpointFrequencySeconds"].GetUint());
    // Every time anchored to the request's wall-clock time, in the order they happened.
    const u64 requested = r["requestTime"].GetUint64();
    // The chain runs from before through request, queue, start, end and snapshot to now. Each link
    // allows equality, since two steps can fall within the same microsecond.
    EXPECT_LE(before, requested);
    EXPECT_LE(requested, r["queueTime"].GetUint64());
    EXPECT_LE(r["queueTime"].GetUint64(), r["startTime"].GetUint64());
    EXPECT_LE(r["startTime"].GetUint64(), r["endTime"].GetUint64());
    EXPECT_LE(r["endTime"].GetUint64(), r["snapshotTime"].GetUint64());
    EXPECT_LE(r["snapshotTime"].GetUint64(), w4::wallClockMicros());
    // 0 + 1 + 300 + 70000 bytes.
    EXPECT_EQ(70301u, r["totalBytes"].GetUint64());
    EXPECT_EQ(r["totalBlocks"].GetUint64(), r["blocksAcked"].GetUint64());
    // A lower bound only, because blocks that are sent again count too.
    EXPECT_GE(r["bytesSent"].GetUint64(), 70301u);
    EXPECT_GT(r["packetsRecv"].GetUint64(), 0u);
    EXPECT_TRUE(r["transferSendRate"].IsNumber());

    // The per-file flags only when asked for, and never in a list.
    const Reply flags = call("send.getTransfer", idParams(t.id, ", \"getCompleteFlags\": true"));
    ASSERT_TRUE(flags.success) << flags.text;
    EXPECT_EQ("Transfer state read.", flags.message);
    std::vector<std::string> withFlags = keys;
    // The flags come last, after all the usual keys.
    withFlags.push_back("transferFileFlags");
    EXPECT_EQ(withFlags, keysOf(*flags.ret()));
    EXPECT_TRUE((*flags.ret())["transferFileFlags"].IsArray());
    // Asking for the flags holds for that one call; the next plain read is without them again.
    EXPECT_EQ(keys, keysOf(*get(t.id).ret()));
    const Reply list = call("send.getTransfers");
    EXPECT_EQ("Transfers read.", list.message);
    // Checked with ASSERT because the next line indexes the first element.
    ASSERT_EQ(1u, ids(list).size());
    EXPECT_EQ(keys, keysOf((*list.ret())[0]));
}

TEST_F(TransferMethodsTest, ListFilters) {
    // A plain UDP peer is enough here: the test looks only at the lists, and no file has to
    // arrive.
    UdpPeer peer;
    const std::string dest = createDestination(peer.address());
    // Filled in the order of creation, which is also the order the lists are expected in.
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i)
        made.push_back(createTransfer(dest, {10}).id);
    const std::string othersDest = createDestination(peer.address(), Other);
    const std::string othersTransfer = createTransfer(othersDest, {10}, as(Other)).id;
    // A well-formed id of this server with a number that no destination here was given, so the
    // refusal comes from the lookup and not from parsing.
    const std::string unknownDest = formatObjectId(ObjectType_Destination, srv.mgr.instanceId(), 77);

    loginAs(Owner);
    struct Case {
        std::string params;
        std::vector<std::string> expected;
    };
    // Both bounds leave out the id they name: before the third gives the first two, after the
    // first gives the last two, and both together give only the second. A limit counts from the
    // start of what is left, and a limit of 0 means none.
    const std::vector<Case> cases = {
        {"{}", made},
        {"{\"limit\": 2}", {made[0], made[1]}},
        {"{\"limit\": 0}", made},
        {("{\"before\": " + jsonText(made[2]) + "}"), {made[0], made[1]}},
        {("{\"before\": " + jsonText(made[0]) + "}"), {}},
        {("{\"after\": " + jsonText(made[0]) + "}"), {made[1], made[2]}},
        {("{\"after\": " + jsonText(made[0]) + ", \"before\": " + jsonText(made[2]) + "}"),
         {made[1]}},
        {("{\"after\": " + jsonText(made[0]) + ", \"limit\": 1}"), {made[1]}},
        {("{\"destinationId\": " + jsonText(dest) + "}"), made},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(c.expected, ids(call("send.getTransfers", c.params)));
    }

    struct Refusal {
        std::string params;
        const char* errorType;
        std::string message;
    };
    // A value of the wrong type, such as the string "2", is InvalidParameterFormat; one of the
    // right type but out of range is InvalidParameter. 4294967296 is 2 to the 32nd, one more than
    // a u32 holds.
    const std::vector<Refusal> refusals = {
        {"{\"before\": \"\"}", "InvalidParameter", "Failed to read parameters: "},
        {"{\"after\": \"\"}", "InvalidParameter", "Failed to read parameters: "},
        {"{\"destinationId\": \"\"}", "InvalidParameter", "Failed to read parameters: "},
        {"{\"limit\": -1}", "InvalidParameter", "Failed to read parameters: "},
        {"{\"limit\": 4294967296}", "InvalidParameter", "Failed to read parameters: "},
        {"{\"limit\": \"2\"}", "InvalidParameterFormat", "Failed to read parameters: "},
        {"{\"destinationId\": " + jsonText(unknownDest) + "}", "DestinationNotFound",
         "Could not access destination '" + unknownDest + "': Destination not found."},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.params);
        const Reply r = call("send.getTransfers", c.params);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(c.errorType, r.errorType) << r.text;
        // Position 0 means that the reply starts with this text; what follows it is left open.
        EXPECT_EQ(0u, r.message.find(c.message)) << r.message;
    }

    // Owners see their own, a wrangler everyone's grouped by owner, a token user its session's.
    loginAs(Other);
    EXPECT_EQ(std::vector<std::string>{othersTransfer}, ids(call("send.getTransfers")));
    loginAs(Wrangler);
    // The three transfers of the owner and the one of the other account.
    EXPECT_EQ(4u, ids(call("send.getTransfers")).size());
    loginAs(TokenOther);
    // This user has the owner's account but made nothing in its session, so even the owner's own
    // transfers stay hidden from it.
    EXPECT_TRUE(ids(call("send.getTransfers")).empty());
}

TEST_F(TransferMethodsTest, AccessTable) {
    UdpPeer peer;
    const std::string dest = createDestination(peer.address());
    // Both transfers belong to the same account. They differ in who made them, the account itself
    // or a token user of it.
    const std::string plain = createTransfer(dest, {10}).id;
    const std::string viaToken = createTransfer(dest, {10}, as(TokenOwn)).id;
    // Well formed, but a number that no transfer here was given.
    const std::string unknown = formatObjectId(ObjectType_Transfer, srv.mgr.instanceId(), 99);

    struct Method {
        const char* name;
        std::string more;  // parameters after "transferId"
    };
    // Refused callers reach none of them; the changes are tried only where they must fail.
    const std::vector<Method> methods = {
        {"send.getTransfer", ""},
        {"send.waitForTransfer", ""},
        {"send.suspendTransferAsync", ""},
        {"send.resumeTransferAsync", ""},
        {"send.setTransferPriorityAsync", ", \"priority\": 5"},
        {"send.setTransferSendRateMaxAsync", ", \"sendRateMax\": 100"},
        {"send.failTransfer", ", \"message\": \"x\""},
        {"send.deleteTransfer", ""},
    };
    struct Row {
        const char* who;
        int login;  // -1: not authenticated
        std::string id;
    };
    const std::vector<Row> refused = {
        {"another account", Other, plain},
        {"another account, token transfer", Other, viaToken},
        {"token user of another session", TokenOther, plain},
        {"token user of another session, token transfer", TokenOther, viaToken},
        {"token user, plain transfer", TokenOwn, plain},
        {"owner, unknown id", Owner, unknown},
        {"wrangler, unknown id", Wrangler, unknown},
    };
    for (const Method& m : methods) {
        // A new connection that never logs in. It asks for a transfer that exists, so the refusal
        // is due to the connection and not to the id.
        RawClient anonymous;
        ASSERT_TRUE(anonymous.connect(srv.port()));
        const Reply r = anonymous.call(request(m.name, idParams(plain, m.more)));
        EXPECT_EQ("NotAuthenticated", r.errorType) << m.name << r.text;
        for (const Row& row : refused) {
            SCOPED_TRACE(std::string(m.name) + " by " + row.who);
            loginAs(static_cast<Who>(row.login));
            const Reply refusedReply = call(m.name, idParams(row.id, m.more));
            // A transfer that belongs to someone else is answered exactly like one that does not
            // exist, so the reply does not reveal which ids are in use.
            EXPECT_EQ("TransferNotFound", refusedReply.errorType) << refusedReply.text;
            EXPECT_EQ("Could not access transfer '" + row.id + "': Transfer not found.",
                      refusedReply.message);
        }
    }
    // The permission bits of the reads, the changes and the delete.
    srv.users[Other]->setPermissions(static_cast<Permission>(kDefaultWord & ~0x1c000ull));
    // The mask 0x1c000 is bits 14, 15 and 16. With them cleared, the same calls on the same
    // transfer change from TransferNotFound to InsufficientPermissions, so the permission is
    // checked before the transfer is looked up. The Wrangler is a separate User object and keeps
    // its bits.
    loginAs(Other);
    for (const Method& m : methods)
        EXPECT_EQ("InsufficientPermissions", call(m.name, idParams(plain, m.more)).errorType)
            << m.name;
    srv.users[Other]->setPermissions(static_cast<Permission>(kDefaultWord));

    // Who may see what of a transfer a token user made.
    struct View {
        Who who;
        const char* owner;
        bool transferOwner;
        bool session;
    };
    // Must outlive the views, which point into its characters.
    const std::string name = owner->getUserName();
    // All three reach the transfer but see different names: the token user gets an empty owner,
    // the account sees everything, and the wrangler gets an empty transferOwner.
    const std::vector<View> views = {
        {TokenOwn, "", true, true},
        {Owner, name.c_str(), true, true},
        {Wrangler, name.c_str(), false, true},
    };
    for (const View& v : views) {
        SCOPED_TRACE(v.who);
        loginAs(v.who);
        const Reply r = get(viaToken);
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(v.owner, r.stringAt("owner"));
        EXPECT_EQ(v.transferOwner ? name : "", r.stringAt("transferOwner"));
        EXPECT_EQ(v.session ? kToken : "", r.stringAt("ownerToken"));
        EXPECT_EQ(v.session ? "s1" : "", r.stringAt("ownerTokenSession"));
        // Changes reach it too.
        EXPECT_EQ(viaToken,
                  change("send.setTransferPriorityAsync", idParams(viaToken)).stringAt("transferId"));
    }
    loginAs(TokenOwn);
    // The plain transfer of the same account is missing from the list: a token user sees what its
    // own session made.
    EXPECT_EQ(std::vector<std::string>{viaToken}, ids(call("send.getTransfers")));
    loginAs(Wrangler);
    const Reply plainByWrangler = get(plain);
    EXPECT_EQ(name, plainByWrangler.stringAt("owner"));
    // Neither side a token user: both sessions empty, so the name is shown.
    EXPECT_EQ(name, plainByWrangler.stringAt("transferOwner"));
    // Suspended first, because a transfer in use cannot be deleted. The wrangler may do both to a
    // transfer of another account.
    EXPECT_EQ(plain, suspend(plain).stringAt("transferId"));
    EXPECT_TRUE(call("send.deleteTransfer", idParams(plain)).success);
}

TEST_F(TransferMethodsTest, BadParameters) {
    loginAs(Owner);
    struct Case {
        const char* method;
        const char* params;
        const char* errorType;
    };
    // The id x belongs to no transfer, yet these cases report the bad parameter and not a missing
    // transfer: the parameters are read before the lookup. A missing or wrongly typed value is
    // InvalidParameterFormat, an empty or out-of-range one InvalidParameter.
    const std::vector<Case> cases = {
        {"send.getTransfer", "{}", "InvalidParameterFormat"},
        {"send.getTransfer", "{\"transferId\": 5}", "InvalidParameterFormat"},
        {"send.getTransfer", "{\"transferId\": \"\"}", "InvalidParameter"},
        {"send.getTransfer", "{\"transferId\": \"x\", \"getCompleteFlags\": \"yes\"}", "InvalidParameterFormat"},
        {"send.deleteTransfer", "{\"transferId\": \"\"}", "InvalidParameter"},
        {"send.waitForTransfer", "{}", "InvalidParameterFormat"},
        {"send.setTransferSendRateMaxAsync", "{\"transferId\": \"x\"}", "InvalidParameterFormat"},
        {"send.setTransferSendRateMaxAsync", "{\"transferId\": \"x\", \"sendRateMax\": \"9\"}",
         "InvalidParameterFormat"},
        {"send.setTransferPriorityAsync", "{\"transferId\": \"x\", \"priority\": -1}", "InvalidParameter"},
        {"send.setTransferPriorityAsync", "{\"transferId\": \"x\", \"priority\": 4294967296}",
         "InvalidParameter"},
        {"send.setTransferPriorityAsync", "{\"transferId\": \"x\", \"priorityLane\": \"\"}",
         "InvalidParameter"},
        {"send.failTransfer", "{\"transferId\": \"x\", \"message\": 3}", "InvalidParameterFormat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        const Reply r = call(c.method, c.params);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(c.errorType, r.errorType) << r.text;
        EXPECT_EQ(0u, r.message.find("Failed to read parameters: ")) << r.message;
    }
    // The connection is kept.
    EXPECT_EQ("TransferNotFound", get("x").errorType);
}

// A transfer limited to 3000 bytes a second keeps sending while it is steered.
TEST_F(TransferMethodsTest, SteeringASendingTransfer) {
    loginAs(Owner);
    const std::string dest = createDestination(receiver->localAddress());
    // 400000 bytes at 3000 bytes a second take over two minutes, so the transfer cannot finish by
    // itself during the steps below.
    const Made t = createTransfer(dest, {400000}, slow());
    // Every step below needs a transfer that is already sending, hence the ASSERT.
    ASSERT_TRUE(becomes(t.id, "sending"));
    const std::string p = idParams(t.id);

    const Reply inUse = call("send.deleteTransfer", p);
    EXPECT_EQ("OperationFailed", inUse.errorType);
    EXPECT_EQ("Transfer still in use.", inUse.message);
    // Refused in the first reply, without a request to follow, so this goes through call() and not
    // change().
    const Reply notSuspended = call("send.resumeTransferAsync", p);
    EXPECT_EQ("Transfer not suspended.", notSuspended.message);
    EXPECT_EQ("OperationFailed", notSuspended.errorType);
    EXPECT_EQ(nullptr, notSuspended.ret());

    // Rates: below the floor become the floor, negative removes the limit.
    for (const char* rate : {"10", "0"}) {
        // Both 10 and 0 come back as 24, so zero is a rate below the floor and not a way to lift
        // the limit.
        const Reply r = change("send.setTransferSendRateMaxAsync", idParams(t.id, std::string(", \"sendRateMax\": ") + rate));
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_DOUBLE_EQ(24.0, (*r.ret())["sendRateMax"].GetDouble()) << rate;
    }
    // Read again on its own, to show that the rate was stored and not merely echoed in the result.
    EXPECT_DOUBLE_EQ(24.0, (*get(t.id).ret())["sendRateMax"].GetDouble());

    // The lane is looked up only when the request runs: it starts successfully, and the error is
    // in its result.
    const Reply lane = change("send.setTransferPriorityAsync", idParams(t.id, ", \"priorityLane\": \"nolane\""));
    EXPECT_EQ("OperationFailed", lane.errorType);
    EXPECT_EQ("Transfer priority could not be changed: unknown lane nolane.", lane.message);
    const Reply prio = change("send.setTransferPriorityAsync", idParams(t.id, ", \"priority\": 7"));
    EXPECT_EQ(t.id, prio.stringAt("transferId")) << prio.text;
    EXPECT_EQ(7u, (*get(t.id).ret())["priority"].GetUint());

    const Reply suspended = suspend(t.id);
    EXPECT_EQ(t.id, suspended.stringAt("transferId")) << suspended.text;
    const Reply view = get(t.id);
    EXPECT_EQ("suspended", view.stringAt("status"));
    EXPECT_TRUE((*view.ret())["processing"].GetBool());

    // Suspended while sending still counts as processing: the wait goes on, with heartbeats.
    RawClient waiter;
    ASSERT_TRUE(waiter.connect(srv.port()));
    loginAs(waiter, Owner);
    // Sent without reading the reply, which comes only when the transfer ends.
    ASSERT_TRUE(waiter.sendMessage(request("send.waitForTransfer", p)));
    EXPECT_TRUE(onlyHeartbeats(waiter, 2500));

    const Reply resumed = change("send.resumeTransferAsync", p);
    EXPECT_EQ(t.id, resumed.stringAt("transferId")) << resumed.text;
    // Without this the rest would still go out at 3000 bytes a second and run past the 60 seconds
    // allowed for the answer below.
    const Reply unlimited = change("send.setTransferSendRateMaxAsync", idParams(t.id, ", \"sendRateMax\": -5"));
    ASSERT_TRUE(unlimited.success) << unlimited.text;
    EXPECT_TRUE((*unlimited.ret())["sendRateMax"].IsNull());

    // The answer to the wait sent before the resume; the same request has lasted through the
    // suspension.
    const Reply finished = waiter.answer(60000);
    ASSERT_TRUE(finished.success) << finished.text;
    EXPECT_EQ("Transfer finished.", finished.message);
    EXPECT_EQ("complete", finished.stringAt("status"));
    EXPECT_TRUE((*finished.ret())["sendRateMax"].IsNull());
    qvtest::expectSameTree(t.src, t.dst);

    // Once complete, the transfer refuses to be resumed or failed, but it can be deleted without
    // being suspended first.
    const Reply again = call("send.resumeTransferAsync", p);
    EXPECT_EQ("Cannot resume a transfer that has completed.", again.message);
    EXPECT_EQ(nullptr, again.ret());
    const Reply failDone = call("send.failTransfer", p);
    EXPECT_EQ("Cannot fail a transfer that has completed.", failDone.message);
    EXPECT_EQ("OperationFailed", failDone.errorType);
    const Reply deleted = call("send.deleteTransfer", p);
    EXPECT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ("Transfer deleted.", deleted.message);
    EXPECT_EQ("TransferNotFound", get(t.id).errorType);
}

TEST_F(TransferMethodsTest, SuspendThenDeleteAndFailEndsTheWait) {
    loginAs(Owner);
    const std::string dest = createDestination(receiver->localAddress());

    const Made gone = createTransfer(dest, {400000}, slow());
    ASSERT_TRUE(becomes(gone.id, "sending"));
    // The suspension is what allows the delete: while sending, the same call is refused as still
    // in use.
    EXPECT_EQ(gone.id, suspend(gone.id).stringAt("transferId"));
    const Reply deleted = call("send.deleteTransfer", idParams(gone.id));
    EXPECT_TRUE(deleted.success) << deleted.text;
    const Reply after = get(gone.id);
    EXPECT_EQ("TransferNotFound", after.errorType);
    // The same text as for an id that was never given out, so nothing of the deleted transfer
    // shows.
    EXPECT_EQ("Could not access transfer '" + gone.id + "': Transfer not found.", after.message);

    const Made failed = createTransfer(dest, {400000}, slow());
    ASSERT_TRUE(becomes(failed.id, "sending"));
    EXPECT_EQ(failed.id,
              suspend(failed.id).stringAt("transferId"));
    RawClient waiter;
    ASSERT_TRUE(waiter.connect(srv.port()));
    loginAs(waiter, Owner);
    ASSERT_TRUE(waiter.sendMessage(request("send.waitForTransfer", idParams(failed.id))));
    // Shows that the wait has not been answered yet and counts the heartbeats checked at the end.
    EXPECT_TRUE(onlyHeartbeats(waiter, 2500));
    // This reply only confirms the request. That the transfer really ended is seen on the waiting
    // connection.
    const Reply failing = call("send.failTransfer", idParams(failed.id, ", \"message\": \"stop\""));
    ASSERT_TRUE(failing.success) << failing.text;
    EXPECT_EQ("Requested that the transfer fail.", failing.message);
    const Reply ended = waiter.answer(kWaitMs);
    // The wait succeeds although the transfer failed: success speaks for the waiting itself, and
    // the outcome is in status and errorMessage.
    ASSERT_TRUE(ended.success) << ended.text;
    EXPECT_EQ("Transfer finished.", ended.message);
    EXPECT_EQ("error", ended.stringAt("status"));
    // The caller's message stop, with the server's prefix in front.
    EXPECT_EQ("Transfer failed: stop", ended.stringAt("errorMessage"));
    EXPECT_GE(waiter.heartbeats, 1);
    EXPECT_EQ("error", statusOf(failed.id));
}

TEST_F(TransferMethodsTest, WaitAnswersAtOnceForATransferSuspendedBeforeSending) {
    UdpPeer peer;
    const std::string dest = createDestination(peer.address());
    // The peer is no receiver, so the transfer does not get as far as sending before it is
    // suspended.
    const Made t = createTransfer(dest, {10});
    loginAs(Owner);
    EXPECT_TRUE(suspend(t.id).success);
    const Reply done = call("send.waitForTransfer", idParams(t.id));
    ASSERT_TRUE(done.success) << done.text;
    EXPECT_EQ("suspended", done.stringAt("status"));
    // This is what decides the wait. A transfer suspended while sending still has processing set
    // and keeps the caller waiting; here it is false, so the record comes back while the transfer
    // is suspended.
    EXPECT_FALSE((*done.ret())["processing"].GetBool());
    EXPECT_FALSE(done.ret()->HasMember("transferFileFlags"));
    // A suspended transfer that never sent is deleted as cancelled.
    EXPECT_TRUE(call("send.deleteTransfer", idParams(t.id)).success);
}

// The destination manager keeps the transfers' state files under a state directory.
class TransferStateSaveTest : public TransferMethodsTest {
protected:
    // The saves run on the server's "serializer", which the server's start would start, and
    // seal the manifests with the at-rest keys its encryption state would give.
    void SetUp() override {
        // Before the base setup, whose init hands the manager its state directory, so that the
        // keys are there for whatever is saved from then on.
        setAtRestKeys(7, 11, 3);
        TransferMethodsTest::SetUp();
        // Started before the test body makes a transfer, so that the first save finds its thread
        // running.
        ASSERT_TRUE(srv.mgr.mSerializer.startSingleThread("serializer"));
    }
    void TearDown() override {
        // Stopped before the base class clears the manager, so that no save runs while the
        // transfers are being removed. The keys go last, when nothing is left to seal with them.
        srv.mgr.mSerializer.stop();
        TransferMethodsTest::TearDown();
        wipeAtRestKeys();
    }
    void adjust(DestinationManager::InitOptions& o) override {
        // Below root, which the base SetUp has set by the time it calls this. The tests look for
        // transfers/<id>.json in this directory.
        o.persistentStateDir = root + "/send-state";
        o.persistentTransfers = true;
    }
};

// A checkpoint the receiver confirms reaches the transfer's state file while the transfer runs,
// not at the next two-minute save: a sender killed then resumes from it. Nothing else saves
// here: no alarm runs, and the transfer was made in-process, not by the creation method.
TEST_F(TransferStateSaveTest, AConfirmedCheckpointReachesTheStateFileWhileTheTransferRuns) {
    loginAs(Owner);
    const std::string dest = createDestination(receiver->localAddress());
    Options o;
    o.rateKbps = 8000;  // 1 MB/s: 4 MiB keep it sending for seconds
    // With the default of 120 seconds, a transfer of about four seconds would be over before its
    // first checkpoint.
    o.checkpointSeconds = 1;
    const Made t = createTransfer(dest, {4u << 20}, o);
    const std::string file = root + "/send-state/transfers/" + t.id + ".json";
    // The size has to start with a digit from 1 to 9, so a file that was saved with a size of 0
    // does not match.
    const std::regex flushed("\"blocksFlushed\"\\s*:\\s*\\{\\s*\"size\"\\s*:\\s*[1-9]");
    std::string status;
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] {
            // The file does not exist before the first save, so its absence means try again and is
            // not an error.
            if (!fs::exists(file) || !std::regex_search(qvtest::readFile(file), flushed))
                return false;
            // Read in the same round that found the checkpoint. Read after the polling, it could
            // already say complete although the file had been written in time.
            status = get(t.id).stringAt("status");
            return true;
        },
        kWaitMs))
        << "no flushed blocks in " << file;
    EXPECT_NE("complete", status) << "the state file showed the checkpoint only at the end";
    // Shows that a save went through the state saver's queue.
    EXPECT_GT(srv.mgr.mTransferStateSaver.savesQueued(), 0u);
    const Reply done = call("send.waitForTransfer", idParams(t.id));
    ASSERT_TRUE(done.success) << done.text;
    qvtest::expectSameTree(t.src, t.dst);
}

// A finished set reaches the state file as finished at once, not at the next two-minute save:
// a sender killed right after would otherwise send the whole set again to a receiver that has
// already moved its files into place.
TEST_F(TransferStateSaveTest, AFinishedSetReachesTheStateFileAtOnce) {
    loginAs(Owner);
    const std::string dest = createDestination(receiver->localAddress());
    const Made t = createTransfer(dest, {300000}, Options{});
    const Reply done = call("send.waitForTransfer", idParams(t.id));
    ASSERT_TRUE(done.success) << done.text;
    const std::string file = root + "/send-state/transfers/" + t.id + ".json";
    // The state file calls this field state, while the API record calls it status.
    const std::regex finished("\"state\"\\s*:\\s*\"complete\"");
    // Polled, because the save runs on the serializer's thread and may land shortly after the wait
    // was answered. On failure the file's content is printed, or the fact that there is none.
    EXPECT_TRUE(qvtest::eventuallyWithinMs(
        [&] { return fs::exists(file) && std::regex_search(qvtest::readFile(file), finished); },
        kWaitMs))
        << (fs::exists(file) ? qvtest::readFile(file) : std::string("no ") + file);
    EXPECT_GT(srv.mgr.mTransferStateSaver.savesQueued(), 0u);
}

} // namespace
} // namespace vq::apitest

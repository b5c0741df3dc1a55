// The server information and administration methods through a real API manager on 127.0.0.1:
// the server record key by key, the permission checks of each method, bad input answered
// with the connection kept, the sandbox mappings, the bandwidth limits in kbit/s, the
// garbage-collection settings and pass, the stop, and the licence notices read back against
// the copyright files they were built from.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"
#include "arch/crashlog.h"
#include "arch/log.h"
#include "server/api/apimanagerstate.h"
#include "server/api/serializerwait.h"
#include "server/api/thirdpartylicenses.h"
#include "server/sender/ratebalancer.h"
#include "server/users/sandbox.h"
#include "support/auditlog.h"
#include "support/logcapture.h"

namespace vq {
namespace {

using apitest::keysOf;
using apitest::loginRequest;
using apitest::Reply;
using apitest::request;
using qvtest::eventually;

// Bit 63 by itself, without the bits of Permission_Default. Logging in with it passes every
// superuser check in these tests, and the permission test relies on the other words not containing
// it.
constexpr u64 kSuperWord = 1ull << 63;
constexpr u32 kLoopback = 0x7F000001;

// Writes the API version into the request by hand, because the shape of the getServerInfo answer
// depends on it: 18 gives "username" and a top-level "sandboxed", 41 gives "userName" and no such
// top-level key. The method and parameters are pasted in unescaped, so the parameters must already
// be a valid JSON object.
std::string versioned(const std::string& method, u32 apiVersion,
                      const std::string& parameters = "{}") {
    return "{\"request\": \"" + method + "\", \"apiVersion\": " + std::to_string(apiVersion) +
           ", \"parameters\": " + parameters + "}";
}

// A running manager with a started "serializer", a state directory of its own and a rate
// balancer over its receivers, the sandbox table empty; one client connected.
class ServerMethods : public ::testing::Test {
protected:
    // The sandbox table is static and shared by the whole process, so it is emptied before the
    // server exists, or mappings from an earlier test would show up here. The state directory and
    // name are set before the client connects, so no request from it can see the old values. The
    // serializer has to be running because savedState() waits for a job on it. A failed assertion
    // here makes GoogleTest skip the test body, but TearDown still runs.
    void SetUp() override {
        SandboxMappings::resetForTest();
        server = std::make_unique<apitest::Server>();
        APIManager& m = server->mgr;
        m.mConfig.persistentStateDir = stateDir.path();
        m.mConfig.name = "quorvelle-test";
        ASSERT_TRUE(m.mSerializer.startSingleThread("serializer"));
        ASSERT_TRUE(client.connect(server->port()));
    }
    // The client goes first, then the server, and the shared table is emptied last, once the
    // manager that writes to it has been destroyed.
    void TearDown() override {
        client.close();
        server.reset();
        SandboxMappings::resetForTest();
    }

    // Binds the manager's receivers (adding more up to `count`) on 127.0.0.1 and gives them
    // a balancer.
    void startReceivers(size_t count) {
        // The balancer is made before any receiver is started, so each one has it from its first
        // moment. A failed ASSERT in this helper returns from the helper alone and the calling
        // test carries on, so later failures in that test may merely follow from this one.
        APIManager& m = server->mgr;
        const std::vector<Receiver*> receivers = giveBalancer(count);
        for (size_t i = 0; i < receivers.size(); ++i) {
            ReceiverSettings s;
            s.persistentStateDirectory = stateDir.path();
            s.instanceId = m.instanceId();
            // Port 0 lets the kernel pick a free port, which keeps parallel runs from colliding.
            // The real number must therefore be read back through getInfo().
            s.bindAddress = NetAddress(kLoopback, 0);
            s.writerThreads = 1;
            if (i > 0)
                s.finishedTable = receivers[0]->finishedTable();
            // Receivers after the first share the finished table of receiver 0. The loop goes
            // upwards, so receiver 0 has already been started when the others ask for its table.
            receivers[i]->setRateBalancer(m.mRateBalancer);
            ASSERT_TRUE(receivers[i]->start(s));
        }
    }
    // A balancer over the manager's receivers (adding unbound ones up to receiverCount), enough
    // for the limit methods; the receivers it covers.
    std::vector<Receiver*> giveBalancer(size_t receiverCount) {
        // The count is a minimum: receivers the manager already has are kept and covered as well.
        // The mutex is held while the list grows and until the balancer is in place, so nobody who
        // takes it sees new receivers with the old balancer. The raw pointers returned stay valid
        // when the vector grows, because the manager holds each receiver through a unique_ptr;
        // they last as long as the manager keeps it.
        APIManager& m = server->mgr;
        std::vector<Receiver*> receivers;
        w4::MutexLock lock(m.mReceiversMutex);
        while (m.mReceivers.size() < receiverCount)
            m.mReceivers.push_back(
                std::make_unique<Receiver>(&m.mReceiverStaging, &m.mDestinationManager));
        for (auto& r : m.mReceivers)
            receivers.push_back(r.get());
        m.mRateBalancer = std::make_shared<RateBalancer>(receivers, &m.mDestinationManager.mutex(),
                                                         &m.mReceiversMutex);
        return receivers;
    }

    // The login belongs to the connection, so it covers later calls through `client` and no other
    // RawClient. It stays in force until another login on the same connection.
    void asSuperuser() { ASSERT_TRUE(client.call(loginRequest(kSuperWord)).success); }

    // The saved server state once the serializer has run everything queued before this call.
    rapidjson::Document savedState() {
        // Queues an empty job on the single serializer thread and waits for it. Jobs queued
        // earlier, such as a save requested by the last method call, have finished by then, so the
        // file can be read without polling. Reading the file straight after a reply would race
        // with that save.
        APIManager& m = server->mgr;
        const RequestHandlerResult done =
            runAndWait(m.mSerializer, [] { return RequestHandlerResult(); }, "flush");
        EXPECT_TRUE(done.response.success);
        rapidjson::Document d;
        d.Parse(qvtest::readFile(stateDir.file(kServerStateFileName)).c_str());
        return d;
    }

    // Members are destroyed in reverse order, so the directory is declared first to outlive the
    // server that writes its state into it, even if TearDown stops early.
    qvtest::TempDir stateDir;
    std::unique_ptr<apitest::Server> server;
    apitest::RawClient client;
};

// ---- getServerInfo ---------------------------------------------------------------------------

const std::vector<std::string> kInfoKeys = {
    "hostName", "serverName", "serverExternalAddress", "serverPlatform", "serverUid", "serverId",
    "serverTime", "multiplexAvailable", "apiVersion", "version", "revision", "apiControlPort",
    "allowRemoteControl", "eventLogAvailable", "sharedTokensAvailable", "APITokensAvailable",
    "authRequired", "bandwidthLimits", "certificateValidation", "encryptionAvailable",
    "publicKey", "minCipher", "receiver"};
// The lists are compared as whole vectors, so an added, missing or moved key fails the test. A
// change to the answer has to be repeated here in the same position.
const std::vector<std::string> kReceiverKeys = {
    "receiverIP", "receiverPort", "receiverPorts", "relayIP", "relayPort",
    "socketSendBufferSize", "socketRecvBufferSize", "encryptionEnabled",
    "onlyAuthorizedClientsAllowed", "authRequired"};
const std::vector<std::string> kLimitKeys = {
    "incomingLimitActive", "incomingRateLimit", "incomingMaxConnections", "outgoingLimitActive",
    "outgoingRateLimit", "borrowIncoming", "borrowOutgoing"};

// The absence of "user" and "configuration" is not checked by name: it follows from the key list
// having to equal kInfoKeys exactly.
TEST_F(ServerMethods, ServerInfoUnauthenticatedHasEveryKeyInOrderAndNoUser) {
    server->mgr.mConfig.revision = 4242;
    // Reading the clock on both sides of the call gives exact bounds for "serverTime" without a
    // tolerance. It is wall-clock time in microseconds, so a clock set back during the call would
    // break the bounds.
    const u64 before = w4::wallClockMicros();
    Reply r = client.call(versioned("getServerInfo", 41));
    const u64 after = w4::wallClockMicros();
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Server info read.");
    // The value refers into the document held by the Reply, so `r` has to stay alive as long as
    // `v` is used. The same holds for the other references taken from ret() below.
    const rapidjson::Value& v = *r.ret();
    EXPECT_EQ(keysOf(v), kInfoKeys);
    EXPECT_EQ(std::string(v["hostName"].GetString()), w4::fullyQualifiedHostName());
    EXPECT_EQ(std::string(v["serverName"].GetString()), "quorvelle-test");
    EXPECT_TRUE(v["serverExternalAddress"].IsNull());
    EXPECT_EQ(std::string(v["serverPlatform"].GetString()), "linux");
    EXPECT_EQ(std::string(v["serverUid"].GetString()).size(), 24u);
    EXPECT_EQ(std::string(v["serverId"].GetString()), "5eed5eed5eed5eee");
    EXPECT_GE(v["serverTime"].GetUint64(), before);
    EXPECT_LE(v["serverTime"].GetUint64(), after);
    EXPECT_EQ(v["apiVersion"].GetUint(), 41u);
    EXPECT_EQ(std::string(v["version"].GetString()), "2.9.3");
    EXPECT_EQ(v["revision"].GetUint(), 4242u);
    EXPECT_EQ(v["apiControlPort"].GetUint(), server->port());
    EXPECT_FALSE(v["allowRemoteControl"].GetBool());
    EXPECT_TRUE(v["sharedTokensAvailable"].GetBool());
    EXPECT_TRUE(v["authRequired"].GetBool());
    EXPECT_EQ(keysOf(v["bandwidthLimits"]), kLimitKeys);
    EXPECT_TRUE(v["bandwidthLimits"]["incomingRateLimit"].IsNull());
    // With no limits set, the connection cap appears as the largest u32, 2^32 - 1, whereas the
    // unset rate in the line above is null. A reader of the record has to handle both forms.
    EXPECT_EQ(v["bandwidthLimits"]["incomingMaxConnections"].GetUint(), 4294967295u);
    // A text whatever the days left.
    EXPECT_EQ(std::string(v["certificateValidation"].GetString())
                  .rfind("Server certificate will expire in ", 0),
              0u);
    EXPECT_TRUE(v["publicKey"].IsNull());
    EXPECT_EQ(keysOf(v["receiver"]), kReceiverKeys);

    // The settings the record reflects, changed under it.
    server->mgr.mConfig.disableApiTokens = true;
    // The fields are written directly from the test thread between two calls. That works because
    // the one client has no request in progress; the next call then shows that the record is built
    // anew each time.
    server->mgr.mPublicKey = "PUBLIC-KEY-TEXT";
    server->mgr.mConfig.minCipher = 3;
    Reply again = client.call(versioned("getServerInfo", 41));
    ASSERT_TRUE(again.success);
    EXPECT_FALSE((*again.ret())["APITokensAvailable"].GetBool());
    EXPECT_EQ(std::string((*again.ret())["publicKey"].GetString()), "PUBLIC-KEY-TEXT");
    EXPECT_EQ((*again.ret())["minCipher"].GetUint(), 3u);
}

// The same connection logs in twice, first with an ordinary word and API version 41, then with a
// superuser word and version 18, so that both the extra sections and the older key names can be
// compared.
TEST_F(ServerMethods, ServerInfoUserAndConfigurationFollowTheWordAndTheApiVersion) {
    ASSERT_TRUE(client.call(loginRequest(static_cast<u64>(Permission_Default))).success);
    Reply plain = client.call(versioned("getServerInfo", 41));
    ASSERT_TRUE(plain.success);
    const rapidjson::Value& pv = *plain.ret();
    // Asserted before the lookup because RapidJSON's operator[] on a missing member trips its own
    // assertion, which by default aborts the whole test program and not just this test.
    ASSERT_TRUE(pv.HasMember("user"));
    EXPECT_FALSE(pv.HasMember("configuration"));
    EXPECT_FALSE(pv.HasMember("sandboxed"));
    const rapidjson::Value& pu = pv["user"];
    EXPECT_EQ(keysOf(pu), (std::vector<std::string>{"authed", "token", "tokenSession", "userName",
                                                    "userId", "sandboxed", "permissions",
                                                    "superuser", "wrangler"}));
    EXPECT_TRUE(pu["token"].IsNull());
    EXPECT_TRUE(pu["tokenSession"].IsNull());
    // rfind with start position 0 can match at the very beginning and nowhere else, so a result of
    // 0 means "starts with". The rest of the id depends on the user and is left open.
    EXPECT_EQ(std::string(pu["userId"].GetString()).rfind("S-1-22-1-", 0), 0u);
    EXPECT_EQ(pu["permissions"].GetUint64(), static_cast<u64>(Permission_Default));
    EXPECT_FALSE(pu["superuser"].GetBool());
    EXPECT_FALSE(pu["wrangler"].GetBool());

    server->mgr.mConfig.triggerDir = "/srv/triggers";
    // Bit 61 is what the record reports as "wrangler", bit 63 as "superuser". The word comes back
    // unchanged in "permissions", so both the raw number and the two flags derived from it are
    // checked.
    const u64 superWrangler = kSuperWord | (1ull << 61);
    // A second login on a connection replaces its user: the answers below show the new word and
    // nothing of the previous one.
    ASSERT_TRUE(client.call(loginRequest(superWrangler)).success);
    Reply old = client.call(versioned("getServerInfo", 18));
    ASSERT_TRUE(old.success);
    const rapidjson::Value& ov = *old.ret();
    ASSERT_TRUE(ov.HasMember("sandboxed"));
    EXPECT_FALSE(ov["sandboxed"].GetBool());
    const rapidjson::Value& ou = ov["user"];
    // The two spellings exclude each other. A version 18 client finds "username", a version 41
    // client "userName", and neither gets both.
    EXPECT_TRUE(ou.HasMember("username"));
    EXPECT_FALSE(ou.HasMember("userName"));
    EXPECT_FALSE(ou.HasMember("localAuthKey"));  // not logged on through the local pair
    EXPECT_EQ(ou["permissions"].GetUint64(), superWrangler);
    EXPECT_TRUE(ou["superuser"].GetBool());
    EXPECT_TRUE(ou["wrangler"].GetBool());
    ASSERT_TRUE(ov.HasMember("configuration"));
    const rapidjson::Value& c = ov["configuration"];
    EXPECT_EQ(keysOf(c), (std::vector<std::string>{"persistentStateDir", "triggersAvailable",
                                                   "triggersDir", "garbageCollect",
                                                   "cloudFileCache"}));
    EXPECT_EQ(std::string(c["persistentStateDir"].GetString()), stateDir.path());
    EXPECT_EQ(std::string(c["triggersDir"].GetString()), "/srv/triggers");
    // The defaults in seconds: 3600 is one hour and 172800 is 48 hours. The permission and
    // bad-input tests expect these same numbers to be untouched after refused calls.
    EXPECT_EQ(c["garbageCollect"]["intervalSeconds"].GetUint(), 3600u);
    EXPECT_EQ(c["garbageCollect"]["timeLimitSeconds"].GetUint(), 172800u);
    EXPECT_EQ(c["cloudFileCache"]["maximumSize"].GetUint64(), 0u);

    // The order of the keys of the older form, "sandboxed" before "authRequired".
    std::vector<std::string> expected = kInfoKeys;
    // Position 16 is "authRequired" when counted from 0, so "sandboxed" lands in front of it and
    // pushes it to 17. "bandwidthLimits" is then at 18, which is where "user" and "configuration"
    // go in. The second index already counts the first insertion, so swapping the two lines would
    // give a wrong order.
    expected.insert(expected.begin() + 16, "sandboxed");
    expected.insert(expected.begin() + 18, {"user", "configuration"});
    EXPECT_EQ(keysOf(ov), expected);
}

// Both calls have the local-login flag set and differ in the permission word alone, which isolates
// the superuser condition. The opposite case, a superuser without the local login, is checked in
// the previous test.
TEST_F(ServerMethods, LocalAuthKeyOnlyForALocalAuthSuperuser) {
    server->mgr.mLocalAuthToken = "0123456789abcdef01234567";
    (void)server->mgr.registerCommand(
        "test.localAuth", [](const apitest::Input& in, apitest::Output&,
                             const APIServer::AliveProbe&) {
            // Stays false if the parameter cannot be read, so a faulty request yields the ordinary
            // user and not the superuser.
            bool super = false;
            (void)in.parameters->get("super", super);
            // This is the data of the connection itself and not a copy for one call. What the
            // command stores here is therefore what the following getServerInfo on the same client
            // finds.
            APIManager::ConnectionData& d = APIManager::connectionData(in);
            d.user = apitest::userWithWord(super ? Permission_Superuser : Permission_Default);
            d.localAuth = true;
            return true;
        });
    ASSERT_TRUE(client.call(request("test.localAuth", "{\"super\": false}")).success);
    Reply plain = client.call(request("getServerInfo"));
    EXPECT_FALSE((*plain.ret())["user"].HasMember("localAuthKey"));
    ASSERT_TRUE(client.call(request("test.localAuth", "{\"super\": true}")).success);
    Reply super = client.call(request("getServerInfo"));
    // The token is given out word for word, so this answer is itself a secret. That is why the two
    // conditions, local login and superuser, must hold together.
    EXPECT_EQ(std::string((*super.ret())["user"]["localAuthKey"].GetString()),
              "0123456789abcdef01234567");
}

TEST_F(ServerMethods, ServerInfoDescribesEveryReceivePort) {
    startReceivers(2);
    u16 ports[2];
    {
        // The mutex guards the receiver list while the real ports are read. The block ends before
        // the request is sent, since a handler thread needing the same mutex would otherwise wait
        // for this thread while this thread waits for the answer.
        w4::MutexLock lock(server->mgr.mReceiversMutex);
        for (int i = 0; i < 2; ++i) {
            Receiver::Info info;
            server->mgr.mReceivers[i]->getInfo(&info);
            ports[i] = info.receiverAddress.port();
        }
    }
    // Equal ports would let the order checks below pass even with the two receivers swapped.
    ASSERT_NE(ports[0], ports[1]);
    {
        // This flag has its own mutex, separate from the one for the receiver list, and it is
        // written with that mutex held.
        w4::MutexLock lock(server->mgr.mEncryptionStateMutex);
        server->mgr.mOnlyAuthorizedClientsAllowed = true;
    }
    Reply r = client.call(request("getServerInfo"));
    ASSERT_TRUE(r.success) << r.text;
    const rapidjson::Value& rv = (*r.ret())["receiver"];
    EXPECT_EQ(std::string(rv["receiverIP"].GetString()), "127.0.0.1");
    // The single "receiverPort" is the port of the first receiver, and "receiverPorts" repeats it
    // as its first entry. Clients that know just the older single key still get a usable port.
    EXPECT_EQ(rv["receiverPort"].GetUint(), ports[0]);
    ASSERT_EQ(rv["receiverPorts"].Size(), 2u);
    EXPECT_EQ(rv["receiverPorts"][0].GetUint(), ports[0]);
    EXPECT_EQ(rv["receiverPorts"][1].GetUint(), ports[1]);
    EXPECT_TRUE(rv["relayIP"].IsNull());
    EXPECT_TRUE(rv["relayPort"].IsNull());
    EXPECT_GT(rv["socketRecvBufferSize"].GetUint(), 0u);
    EXPECT_TRUE(rv["onlyAuthorizedClientsAllowed"].GetBool());

    // Two ports with their own caps show as an array in port order, a negative one as null.
    BandwidthLimits limits;
    // One flag is enough for both ports, while the rates are given one per port. Setting them on
    // the balancer directly bypasses the API's conversion, so they are in bytes per second: 125000
    // * 8 / 1000 is the 1000 kbit/s expected below.
    limits.incomingRateLimited = {true};
    limits.incomingRateLimit = {125000.0f, -1.0f};
    std::string message;
    ASSERT_TRUE(server->mgr.mRateBalancer->setLimits(limits, {}, &message)) << message;
    Reply shown = client.call(request("getServerInfo"));
    const rapidjson::Value& in = (*shown.ret())["bandwidthLimits"]["incomingRateLimit"];
    ASSERT_TRUE(in.IsArray());
    ASSERT_EQ(in.Size(), 2u);
    EXPECT_DOUBLE_EQ(in[0].GetDouble(), 1000.0);
    EXPECT_TRUE(in[1].IsNull());
    EXPECT_TRUE((*shown.ret())["bandwidthLimits"]["incomingLimitActive"].GetBool());
}

// ---- Permissions -----------------------------------------------------------------------------

struct PermissionRow {
    const char* method;
    // Raw JSON that is valid for the method. A refusal can then come from the permission check
    // alone, and a method that skipped its check would really act and be noticed by the state
    // checks at the end.
    const char* parameters;
    bool openToAll;      // no check at all
    // With this and openToAll both false, the method needs the superuser bit.
    bool pingOnly;       // the default word is enough
};

TEST_F(ServerMethods, EachMethodChecksItsPermissionBeforeActing) {
    // The balancer gives updateBandwidthLimits something to change and lets the end of the test
    // compare the installed limits with the defaults.
    giveBalancer(1);
    const std::vector<PermissionRow> rows = {
        {"getServerInfo", "{}", true, false},
        {"getThirdPartyLicenses", "{}", true, false},
        {"echo", "{\"text\": \"x\"}", false, true},
        {"sleep", "{\"milliseconds\": 1}", false, false},
        {"terminate", "{}", false, false},
        {"getSandboxMappings", "{}", false, false},
        {"setExternalAddress", "{\"externalAddress\": \"evil\"}", false, false},
        {"setSandboxMapping", "{\"userName\": \"bob\", \"sandboxRoots\": false}", false, false},
        {"deleteSandboxMapping", "{\"userName\": \"bob\"}", false, false},
        {"updateBandwidthLimits", "{\"outgoingRateLimit\": 1000}", false, false},
        {"updateGarbageCollectSettings", "{\"intervalSeconds\": 600}", false, false},
        {"garbageCollect", "{}", false, false},
    };
    // A word of 0 means that no login is sent at all. The third caller has the default word with
    // bit 29 removed: it is logged in, yet must still be refused "echo".
    const std::vector<std::pair<const char*, u64>> callers = {
        {"unauthenticated", 0}, {"default word", static_cast<u64>(Permission_Default)},
        {"no ping bit", static_cast<u64>(Permission_Default) & ~(1ull << 29)}};
    // Each caller gets a connection of its own, because a login lasts for the connection and the
    // unauthenticated caller must not inherit one.
    for (const auto& [who, word] : callers) {
        apitest::RawClient c;
        ASSERT_TRUE(c.connect(server->port()));
        if (word != 0) {
            ASSERT_TRUE(c.call(loginRequest(word)).success);
        }
        for (const PermissionRow& row : rows) {
            SCOPED_TRACE(std::string(who) + " " + row.method);
            Reply r = c.call(request(row.method, row.parameters));
            // `ok` tells whether an answer arrived, `success` what it said. A refusal has to be a
            // proper answer on a connection that stays open, so losing the connection ends the
            // test here.
            ASSERT_TRUE(r.ok) << "connection lost";
            // For "echo", the default word has bit 29 and is let through. Without that bit the
            // caller gets InsufficientPermissions with the shorter message, and with word 0 it
            // gets NotAuthenticated. For "sleep" the bit makes no difference, since its row has
            // both flags false.
            const bool pingAllowed = word != 0 && (word & (1ull << 29));
            if (row.openToAll || (row.pingOnly && pingAllowed)) {
                EXPECT_TRUE(r.success) << r.text;
            } else if (word == 0) {
                EXPECT_EQ(r.errorType, "NotAuthenticated");
                EXPECT_EQ(r.message, "You have not authenticated yet.");
            } else {
                EXPECT_EQ(r.errorType, "InsufficientPermissions");
                const char* expected =
                    row.pingOnly ? "You don't have enough permission to use this method."
                                 : "You must have super user permission to use this method.";
                EXPECT_EQ(r.message, expected);
            }
        }
    }
    // Nothing was changed by the refused calls.
    EXPECT_FALSE(server->mgr.isStopping());
    // The address row sends a non-empty value, so this flag would have been set if the call had
    // gone through.
    EXPECT_FALSE(server->mgr.mExternalAddressSet);
    EXPECT_EQ(server->mgr.mGarbageCollectSettings.intervalSeconds, 3600u);
    EXPECT_TRUE(server->mgr.mRateBalancer->installed().limits == BandwidthLimits());
    SandboxMappings::Table table;
    // Takes a snapshot into a local table, so the check does not look at the shared table itself.
    SandboxMappings::copy(table, false);
    EXPECT_TRUE(table.empty());
}

// ---- Bad input -------------------------------------------------------------------------------

struct BadInputRow {
    const char* method;
    const char* parameters;
    const char* errorType;
    const char* message;  // exact, or a prefix when it ends with "*"
};

TEST_F(ServerMethods, BadInputIsAnsweredAndTheConnectionKept) {
    // One receiver means one receive port, which is what makes the lists of zero and of two
    // incoming rates wrong. A list of exactly one rate is accepted in the bandwidth test.
    giveBalancer(1);
    asSuperuser();
    // The error type depends on where the input fails. Parameters that are missing or of the wrong
    // type give InvalidParameterFormat, and values that are refused after being read give
    // InvalidParameter. The keys of "sandboxRoots" are the exception: a missing or misshapen one
    // surfaces as OperationFailed with "Undefined exception:". Several numbers lie just outside a
    // limit whose inside is accepted in later tests, for example 143 kbit/s against 144 and an
    // interval of 30 seconds against 60.
    const std::vector<BadInputRow> rows = {
        {"sleep", "{}", "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: milliseconds"},
        {"sleep", "{\"milliseconds\": 70000}", "InvalidParameter", "Failed to read parameters: *"},
        {"updateGarbageCollectSettings", "{\"intervalSeconds\": 30}", "InvalidParameter",
         "Failed to read parameters: Value out of range."},
        {"updateGarbageCollectSettings", "{\"intervalSeconds\": 5000000}", "InvalidParameter",
         "Failed to read parameters: Value out of range."},
        {"updateGarbageCollectSettings", "{\"timeLimitSeconds\": \"soon\"}",
         "InvalidParameterFormat", "Failed to read parameters: *"},
        {"setSandboxMapping", "{\"userName\": \"bob\"}", "OperationFailed",
         "Undefined exception: Required key not found: sandboxRoots"},
        {"setSandboxMapping", "{\"userName\": \"bob\", \"sandboxRoots\": {}}", "OperationFailed",
         "Undefined exception: Key must not be an empty mapping: sandboxRoots"},
        {"setSandboxMapping", "{\"userName\": \"bob\", \"sandboxRoots\": 7}", "OperationFailed",
         "Undefined exception: Key must be a mapping or false: sandboxRoots"},
        {"setSandboxMapping", "{\"sandboxRoots\": false}", "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: userName"},
        {"setSandboxMapping", "{\"userName\": \"bob\", \"sandboxRoots\": {\"a/b\": \"/tmp\"}}",
         "InvalidParameter",
         "Cannot set sandbox mapping: sandbox name can only contain letters, numbers, - or _"},
        {"setSandboxMapping", "{\"userName\": \"bob\", \"sandboxRoots\": {\"r\": \"\"}}",
         "InvalidParameter", "Cannot set sandbox mapping: sandbox path cannot be empty."},
        {"setSandboxMapping",
         "{\"userName\": \"bob\", \"sandboxRoots\": {\"r\": {\"type\": \"S3\", "
         "\"bucketName\": \"b\", \"accessKeyId\": \"\", \"secretKey\": \"\", \"path\": \"/p\"}}}",
         "InvalidParameter", "Cannot add sandbox mapping: S3 credentials required."},
        {"setSandboxMapping",
         "{\"userName\": \"bob\", \"sandboxRoots\": {\"r\": {\"type\": \"S3\", "
         "\"bucketName\": \"b\", \"path\": \"/p\"}}}",
         "OperationFailed", "Undefined exception: Required key not found: accessKeyId"},
        {"setSandboxMapping", "{\"userName\": 5, \"sandboxRoots\": false}",
         "InvalidParameterFormat", "Failed to read parameters: *"},
        {"deleteSandboxMapping", "{}", "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: userName"},
        {"deleteSandboxMapping", "{\"userName\": \"nobody\"}", "OperationFailed",
         "User sandbox not found."},
        {"updateBandwidthLimits", "{\"outgoingRateLimit\": 143}", "OperationFailed",
         "Failed to set bandwidth limits: Outgoing rate limit *"},
        {"updateBandwidthLimits", "{\"incomingRateLimit\": []}", "OperationFailed",
         "Failed to set bandwidth limits: Incoming rate limits must match the same receiving "
         "ports numbers or set the same for all"},
        {"updateBandwidthLimits", "{\"incomingRateLimit\": [1000, 2000]}", "OperationFailed",
         "Failed to set bandwidth limits: Incoming rate limits must match the same receiving "
         "ports numbers or set the same for all"},
        {"updateBandwidthLimits", "{\"incomingRateLimit\": \"fast\"}", "InvalidParameterFormat",
         "Failed to read parameters: *"},
        {"updateBandwidthLimits", "{\"incomingMaxConnections\": \"many\"}",
         "InvalidParameterFormat", "Failed to read parameters: *"},
        {"echo", "{\"text\": 5}", "InvalidParameterFormat", "Failed to read parameters: *"},
    };
    // All rows go over the one connection, so each call also proves that the connection survived
    // the previous row's error. The final echo does this for the last row.
    for (const BadInputRow& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        Reply r = client.call(request(row.method, row.parameters));
        ASSERT_TRUE(r.ok) << "connection lost";
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.errorType, row.errorType);
        const std::string expected = row.message;
        // back() needs a non-empty text, so a row cannot expect an empty message. The star is cut
        // off before comparing: "Failed to read parameters: *" accepts any message that begins
        // with "Failed to read parameters: ".
        if (expected.back() == '*') {
            EXPECT_EQ(r.message.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << r.message;
        } else {
            EXPECT_EQ(r.message, expected);
        }
    }
    // Refused values must leave the settings as they were, including when the method had already
    // begun reading its parameters.
    EXPECT_EQ(server->mgr.mGarbageCollectSettings.intervalSeconds, 3600u);
    EXPECT_EQ(server->mgr.mGarbageCollectSettings.timeLimitSeconds, 172800u);
    EXPECT_TRUE(server->mgr.mRateBalancer->installed().limits == BandwidthLimits());
    SandboxMappings::Table table;
    SandboxMappings::copy(table, false);
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(client.call(request("echo")).success);
}

// ---- Connection tests and the stop -----------------------------------------------------------

TEST_F(ServerMethods, EchoReturnsTheTextOrNothing) {
    asSuperuser();
    Reply with = client.call(request("echo", "{\"text\": \"h\\u00e9llo\"}"));
    ASSERT_TRUE(with.success);
    EXPECT_EQ(with.message, "Echo.");
    ASSERT_NE(with.ret(), nullptr);
    EXPECT_EQ(std::string(with.ret()->GetString()), "h\xc3\xa9llo");
    Reply without = client.call(request("echo"));
    ASSERT_TRUE(without.success);
    EXPECT_EQ(without.message, "Echo.");
    // Without "text" the answer has no return value at all, hence a null pointer here and not a
    // JSON null. Code using ret() on such an answer must test it first.
    EXPECT_EQ(without.ret(), nullptr);
}

TEST_F(ServerMethods, SleepBlocksOnlyItsOwnConnection) {
    asSuperuser();
    // Not logged in, which is enough for getServerInfo because that method is open to everyone.
    apitest::RawClient other;
    ASSERT_TRUE(other.connect(server->port()));
    const auto start = std::chrono::steady_clock::now();
    // Sends without reading the answer, leaving this thread free to use the other connection. The
    // answer must be collected with answer() before `client` is used again, or replies and
    // requests would no longer match up.
    ASSERT_TRUE(client.sendMessage(request("sleep", "{\"milliseconds\": 400}")));
    // The other connection is served while the first one sleeps.
    Reply meanwhile = other.call(request("getServerInfo"));
    const auto otherDone = std::chrono::steady_clock::now();
    Reply slept = client.answer();
    const auto sleptDone = std::chrono::steady_clock::now();
    ASSERT_TRUE(meanwhile.success);
    ASSERT_TRUE(slept.success) << slept.text;
    EXPECT_EQ(slept.message, "");
    // The start was taken before the request was sent, so the full sleep lies between the two
    // times. There is no upper bound, since a loaded machine may take longer.
    EXPECT_GE(sleptDone - start, std::chrono::milliseconds(400));
    EXPECT_LT(otherDone, sleptDone);
}

TEST_F(ServerMethods, TerminateTwiceStopsTheServerOnce) {
    asSuperuser();
    Reply first = client.call(request("terminate"));
    ASSERT_TRUE(first.success);
    EXPECT_EQ(first.message, "Server scheduled to terminate");
    // The flag is already set when the answer arrives, so a client that has its reply knows that
    // the stop has begun.
    EXPECT_TRUE(server->mgr.isStopping());
    // The run's end shuts the connections for reading, so the second call comes in-process:
    // it only answers, and the flag stays set by the first.
    APIManager::ConnectionData data;
    // The direct call bypasses the login, so the connection data is filled in by hand with a
    // superuser. `data` is handed over by address and has to outlive the call.
    data.user = apitest::userWithWord(Permission_Superuser);
    apitest::Input in;
    in.connectionData = &data;
    in.parameters = &w4::JsonNode::sThrowingNullNode;
    apitest::Output out;
    EXPECT_TRUE(server->mgr.terminate(in, out));
    EXPECT_EQ(out.message, "Server scheduled to terminate");
    // stop() returns false because the stop is already under way; terminate() above still reports
    // success in that same state.
    EXPECT_FALSE(server->mgr.stop());
    // The accept loop has ended: nobody new gets in.
    EXPECT_TRUE(eventually(
        [&] {
            // A new client for every attempt, because the accept loop ends some time after the
            // flag is set and an early attempt may still get in.
            apitest::RawClient late;
            return !late.connect(server->port());
        },
        20));
}

// ---- External address, sandbox mappings ------------------------------------------------------

TEST_F(ServerMethods, ExternalAddressIsStoredShownAndSaved) {
    asSuperuser();
    Reply set =
        client.call(request("setExternalAddress", "{\"externalAddress\": \"ext.example\"}"));
    ASSERT_TRUE(set.success) << set.text;
    EXPECT_EQ(set.message, "");
    Reply shown = client.call(request("getServerInfo"));
    EXPECT_EQ(std::string((*shown.ret())["serverExternalAddress"].GetString()), "ext.example");
    EXPECT_EQ(std::string(savedState()["externalAddress"].GetString()), "ext.example");

    // Leaving the parameter out clears the address. getServerInfo then shows null, while the saved
    // state keeps the key with an empty text and mExternalAddressSet stays true. A cleared address
    // therefore remains distinguishable from one that was not set at all.
    ASSERT_TRUE(client.call(request("setExternalAddress")).success);
    EXPECT_TRUE((*client.call(request("getServerInfo")).ret())["serverExternalAddress"].IsNull());
    rapidjson::Document saved = savedState();
    ASSERT_TRUE(saved.HasMember("externalAddress"));
    EXPECT_EQ(std::string(saved["externalAddress"].GetString()), "");
    EXPECT_TRUE(server->mgr.mExternalAddressSet);
}

TEST_F(ServerMethods, SandboxMappingsAreSetListedDeletedAndAudited) {
    qvtest::TempDir root;
    asSuperuser();
    // Created after the login, so the records searched below start with the mapping calls.
    qvtest::AuditLog audit;
    const std::string roots = "{\"data\": \"" + root.path() + "\"}";
    Reply set = client.call(request("setSandboxMapping",
                                    "{\"userName\": \"alice\", \"sandboxRoots\": " + roots + "}"));
    ASSERT_TRUE(set.success) << set.text;
    EXPECT_EQ(set.message, "Sandbox mapping updated.");
    ASSERT_TRUE(client.call(request("setSandboxMapping",
                                    "{\"userName\": \"carol\", \"sandboxRoots\": false}"))
                    .success);

    Reply listed = client.call(request("getSandboxMappings"));
    ASSERT_TRUE(listed.success);
    EXPECT_EQ(listed.message, "Sandbox mappings enumerated.");
    const rapidjson::Value& t = *listed.ret();
    EXPECT_EQ(std::string(t["alice"]["data"].GetString()), root.path());
    // A mapping of false is kept and listed as an entry of its own. It is not the same as having
    // no entry, which is what deleting leaves behind.
    EXPECT_TRUE(t["carol"].IsFalse());
    // Saved with the table.
    EXPECT_TRUE(savedState()["sandboxMappings"].HasMember("alice"));

    Reply deleted = client.call(request("deleteSandboxMapping", "{\"userName\": \"alice\"}"));
    ASSERT_TRUE(deleted.success);
    EXPECT_EQ(deleted.message, "Sandbox mapping deleted.");
    // Deleting is not idempotent: the second call finds nothing and fails. It also supplies the
    // "deleteSandboxMapping fail" record looked for at the end.
    Reply again = client.call(request("deleteSandboxMapping", "{\"userName\": \"alice\"}"));
    EXPECT_EQ(again.errorType, "OperationFailed");
    EXPECT_EQ(again.message, "User sandbox not found.");
    EXPECT_FALSE(savedState()["sandboxMappings"].HasMember("alice"));

    Reply refused = client.call(request(
        "setSandboxMapping", "{\"userName\": \"bob\", \"sandboxRoots\": {\"x/y\": \"/tmp\"}}"));
    EXPECT_EQ(refused.errorType, "InvalidParameter");

    // Collected after the last call, so that the refused change to "bob" is included.
    const std::vector<std::string> records = audit.records();
    auto has = [&](const std::string& needle) {
        for (const std::string& r : records)
            if (r.find(needle) != std::string::npos)
                return true;
        return false;
    };
    // The audit record writes the roots with single quotes and without spaces, unlike the JSON
    // that was sent, so the expected text cannot be built from `roots`.
    EXPECT_TRUE(has("setSandboxMapping ('alice', {'data':'" + root.path() + "'})"))
        << ::testing::PrintToString(records);
    EXPECT_TRUE(has("getSandboxMappings successful"));
    EXPECT_TRUE(has("deleteSandboxMapping ('alice')"));
    EXPECT_TRUE(has("deleteSandboxMapping fail"));
    EXPECT_TRUE(has("setSandboxMapping fail"));
}

TEST_F(ServerMethods, SandboxSecretsStayOutOfAnswersAndLogs) {
    asSuperuser();
    // Starts before the first secret is sent, so the log lines of every call that carries one are
    // covered.
    qvtest::LogCapture logs(0x7f);
    // Distinctive values that would not turn up in a log by chance, so any hit in the searches
    // below is a real leak. Both kinds of secret are covered, the S3 key and the share password.
    const std::string secret = "s3cr3t-Value-9f8e7d";
    const std::string password = "sh4re-P4ss-1c2b3a";
    const std::string spec =
        "{\"userName\": \"dave\", \"sandboxRoots\": {"
        "\"cloud\": {\"type\": \"S3\", \"bucketName\": \"bkt\", \"region\": \"us-east-1\", "
        "\"accessKeyId\": \"AKIDEXAMPLE\", \"secretKey\": \"" + secret + "\", \"path\": \"/p\"}, "
        "\"share\": {\"type\": \"File\", \"shareName\": \"//host/share\", \"userName\": \"u\", "
        "\"password\": \"" + password + "\", \"path\": \"/mnt/share\"}}}";
    Reply set = client.call(request("setSandboxMapping", spec));
    ASSERT_TRUE(set.success) << set.text;
    Reply listed = client.call(request("getSandboxMappings"));
    ASSERT_TRUE(listed.success);
    // Searches the whole raw answer instead of single fields, so a secret under an unexpected key
    // would be found too.
    EXPECT_EQ(listed.text.find(secret), std::string::npos);
    EXPECT_EQ(listed.text.find(password), std::string::npos);
    // The mask has eight characters whatever the secret's length, here 19, so it does not give the
    // length away either.
    EXPECT_EQ(std::string((*listed.ret())["dave"]["cloud"]["secretKey"].GetString()), "********");

    // A refused change carrying a secret logs no secret either.
    Reply refused = client.call(request(
        "setSandboxMapping",
        "{\"userName\": \"eve\", \"sandboxRoots\": {\"bad/name\": {\"type\": \"S3\", "
        "\"bucketName\": \"b\", \"accessKeyId\": \"A\", \"secretKey\": \"" + secret + "\"}}}"));
    EXPECT_EQ(refused.errorType, "InvalidParameter");
    (void)savedState();
    // The savedState() call just before has waited for the serializer, so log lines from the saves
    // are already in the capture and the state file is complete.
    EXPECT_EQ(logs.text().find(secret), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find(password), std::string::npos) << logs.text();
    const std::string file = qvtest::readFile(stateDir.file(kServerStateFileName));
    EXPECT_EQ(file.find(secret), std::string::npos);
}

TEST_F(ServerMethods, DeletingTheSystemMappingBringsBackTheLaunchDefault) {
    qvtest::TempDir launch;
    {
        // The default is changed with the table's own lock held. The block ends before the first
        // request, because handlers reading the table need the lock as well.
        w4::MutexLock lock(SandboxMappings::lock());
        SandboxMappings::setDefault(launch.path());
    }
    asSuperuser();
    Reply old = client.call(versioned("getServerInfo", 24));
    // API version 24 still has the top-level "sandboxed" key. It is true here because of the
    // launch default, whereas it was false with the empty table of the earlier test.
    EXPECT_TRUE((*old.ret())["sandboxed"].GetBool());
    Reply deleted = client.call(request("deleteSandboxMapping", "{\"userName\": \"\"}"));
    ASSERT_TRUE(deleted.success) << deleted.text;
    Reply listed = client.call(request("getSandboxMappings"));
    ASSERT_TRUE(listed.success);
    // For the system mapping, deleting does not leave a gap: an entry is still listed, now holding
    // the launch path.
    ASSERT_TRUE((*listed.ret()).HasMember(""));
    EXPECT_EQ(std::string((*listed.ret())[""][""].GetString()), launch.path());
}

// ---- Bandwidth limits ------------------------------------------------------------------------

TEST_F(ServerMethods, BandwidthLimitsAreTakenInKilobitsAndStoredInBytes) {
    giveBalancer(1);
    asSuperuser();
    // The two numbers are the state after the row's call, not just what the row sends. Rows build
    // on each other, so their order matters.
    struct Row {
        const char* parameters;
        float incoming;
        float outgoing;
    };
    // The conversion is kbit/s * 1000 / 8: 1000 becomes 125000 bytes per second, 2000.5 becomes
    // 250062.5 and 144 becomes 18000. A direction missing from a call keeps its rate, so 125000 is
    // still there after the second row. Negative input of any size, -5 or -0.5, is stored as -1,
    // meaning no rate.
    const std::vector<Row> rows = {
        {"{\"incomingRateLimit\": 1000, \"incomingLimitActive\": true}", 125000.0f, -1.0f},
        {"{\"outgoingRateLimit\": 2000.5, \"outgoingLimitActive\": true}", 125000.0f, 250062.5f},
        {"{\"incomingRateLimit\": -5}", -1.0f, 250062.5f},
        {"{\"incomingRateLimit\": [144]}", 18000.0f, 250062.5f},
        {"{\"outgoingRateLimit\": -0.5}", 18000.0f, -1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.parameters);
        Reply r = client.call(request("updateBandwidthLimits", row.parameters));
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Bandwidth limits updated.");
        const BandwidthLimits now = server->mgr.mRateBalancer->installed().limits;
        // Asserted first because the next line indexes the vector, and reading element 0 of an
        // empty one is undefined.
        ASSERT_EQ(now.incomingRateLimit.size(), 1u);
        EXPECT_FLOAT_EQ(now.incomingRateLimit[0], row.incoming);
        EXPECT_FLOAT_EQ(now.outgoingRateLimit, row.outgoing);
    }
    ASSERT_TRUE(client.call(request("updateBandwidthLimits",
                                    "{\"incomingMaxConnections\": 7, \"borrowIncoming\": true, "
                                    "\"borrowOutgoing\": true}"))
                    .success);
    const BandwidthLimits now = server->mgr.mRateBalancer->installed().limits;
    // The active flags were set by the first two rows and survive the calls that left them out,
    // even where the rate itself was removed. Flag and rate are independent settings.
    EXPECT_TRUE(now.incomingRateLimited[0]);
    EXPECT_TRUE(now.outgoingRateLimited);
    EXPECT_EQ(now.incomingConnectionLimit, 7u);
    EXPECT_TRUE(now.borrowIncoming && now.borrowOutgoing);

    Reply shown = client.call(request("getServerInfo"));
    const rapidjson::Value& b = (*shown.ret())["bandwidthLimits"];
    // 18000 * 8 / 1000 is 144, so the value survives the round trip. With a single port it appears
    // as a plain number and not as an array, although it was sent as one.
    EXPECT_DOUBLE_EQ(b["incomingRateLimit"].GetDouble(), 144.0);
    EXPECT_TRUE(b["outgoingRateLimit"].IsNull());
    EXPECT_EQ(b["incomingMaxConnections"].GetUint(), 7u);

    // Saved in bytes per second.
    rapidjson::Document saved = savedState();
    ASSERT_TRUE(saved.HasMember("bandwidthLimits")) << qvtest::readFile(
        stateDir.file(kServerStateFileName));
    EXPECT_DOUBLE_EQ(saved["bandwidthLimits"]["incomingRateLimit"].GetDouble(), 18000.0);
}

TEST_F(ServerMethods, BandwidthLimitsGivenAtStartUpCannotChange) {
    giveBalancer(1);
    // Freezes the limits already installed. The request below would be valid otherwise and comes
    // from a superuser, so the refusal can come from the lock alone.
    server->mgr.mRateBalancer->lock();
    asSuperuser();
    Reply r = client.call(request("updateBandwidthLimits", "{\"incomingRateLimit\": 1000}"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.errorType, "OperationFailed");
    EXPECT_EQ(r.message,
              "Cannot modify bandwidth limits: limits specified at startup cannot be changed.");
}

// ---- Garbage collection ----------------------------------------------------------------------

TEST_F(ServerMethods, GarbageCollectSettingsChangeWithinTheAlarmRange) {
    asSuperuser();
    Reply r = client.call(request("updateGarbageCollectSettings",
                                  "{\"intervalSeconds\": 4294967, \"timeLimitSeconds\": 100}"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Garbage collect settings updated.");
    EXPECT_EQ(r.u64At("intervalSeconds"), 4294967u);
    EXPECT_EQ(r.u64At("timeLimitSeconds"), 100u);
    // The manager's own setting is checked as well as the answer, so an answer that merely echoed
    // the request would not pass.
    EXPECT_EQ(server->mgr.mGarbageCollectSettings.intervalSeconds, 4294967u);
    rapidjson::Document saved = savedState();
    EXPECT_EQ(saved["garbageCollect"]["timeLimitSeconds"].GetUint(), 100u);

    // Only what is given changes; the answer is what is in force.
    Reply partial =
        client.call(request("updateGarbageCollectSettings", "{\"intervalSeconds\": 60}"));
    ASSERT_TRUE(partial.success);
    EXPECT_EQ(partial.u64At("intervalSeconds"), 60u);
    EXPECT_EQ(partial.u64At("timeLimitSeconds"), 100u);

    // The first value past the range. Counted in milliseconds, 4294967 seconds are 4294967000,
    // just under 2^32 = 4294967296, while 4294968 seconds are 4294968000 and would wrap round to a
    // delay of under a second.
    Reply wrapped = client.call(request("updateGarbageCollectSettings",
                                        "{\"intervalSeconds\": 4294968}"));
    EXPECT_EQ(wrapped.errorType, "InvalidParameter");
    EXPECT_EQ(wrapped.message, "Failed to read parameters: Value out of range.");
    // Still the 60 of the previous call: the refused value did not replace it.
    EXPECT_EQ(server->mgr.mGarbageCollectSettings.intervalSeconds, 60u);
}

TEST_F(ServerMethods, GarbageCollectRunsThePassAndAuditsTheCaller) {
    asSuperuser();
    // Opened after the login, so it holds what the two garbageCollect calls write.
    qvtest::LogCapture logs(w4::LogLevel_Audit, qvtest::LogCapture::Add);
    Reply r = client.call(request("garbageCollect", "{\"force\": true}"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.errorType, "Success");
    EXPECT_EQ(r.message, "Garbage collection performed.");

    // A pass that cannot run gives its status as the error type; the call still succeeds.
    server->mgr.mSerializer.stop();
    // With the serializer stopped the pass has nowhere to run. A caller has to look at the error
    // type, because `success` is true in both cases.
    Reply refused = client.call(request("garbageCollect"));
    ASSERT_TRUE(refused.success) << refused.text;
    EXPECT_EQ(refused.errorType, "ResourceUnavailable");
    EXPECT_EQ(refused.message, "Unable to run garbage collection");

    // Both calls are counted, including the one whose pass could not run, since the record says
    // who asked for a collection and not how it ended.
    int initiated = 0;
    for (const std::string& record : logs.texts(w4::LogLevel_Audit))
        if (record.find("] initiated garbage collection") != std::string::npos)
            ++initiated;
    EXPECT_EQ(initiated, 2);
}

// ---- Licence notices -------------------------------------------------------------------------

TEST_F(ServerMethods, LicenceNoticesAreTheCopyrightFilesOfTheLinkedComponents) {
    Reply r = client.call(request("getThirdPartyLicenses"), 60000);
    // The answer contains the full licence texts, so a failure prints just the first 200
    // characters.
    ASSERT_TRUE(r.success) << r.text.substr(0, 200);
    EXPECT_EQ(r.message, "");
    const rapidjson::Value& licenses = (*r.ret())["licenses"];
    // The names are in byte order, with capitals before small letters, which is why "libcurl"
    // follows "RapidJSON". A newly linked component needs an entry here and a higher count below.
    EXPECT_EQ(keysOf(licenses),
              (std::vector<std::string>{"Boost", "Crypto++", "Linux-PAM", "OpenSSL", "RapidJSON",
                                        "libcurl", "libnatpmp", "miniupnpc", "pugixml", "zlib"}));
    ASSERT_EQ(kThirdPartyNoticeCount, 10u);
    for (size_t i = 0; i < kThirdPartyNoticeCount; ++i) {
        const ThirdPartyNotice& n = kThirdPartyNotices[i];
        SCOPED_TRACE(n.component);
        const std::string file =
            qvtest::readFile(std::string("/usr/share/doc/") + n.package + "/copyright");
        // Guards the comparison below: without it, an unreadable file and an empty notice could
        // count as equal.
        ASSERT_FALSE(file.empty());
        ASSERT_TRUE(licenses.HasMember(n.component));
        // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both complete
        // licence texts on a mismatch.
        EXPECT_TRUE(std::string(licenses[n.component].GetString()) == file);
    }
}

} // namespace
} // namespace vq

// The destination methods over a real connection, against sender engines that send to a UDP
// socket on 127.0.0.1 that never answers: the record key by key, bad input answered with the
// connection kept, name lookups that fail inside a network namespace of the test's own, who
// may see or change a destination, the rate (kbit/s out, bytes/s inside, clamped) and lane
// changes read back by request id, listing limits, and deletion with its save, event and the
// refusal while a transfer is queued.
#include <linux/sched.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <crypto++/osrng.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"
#include "server/api/serializerwait.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifest.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/id.h"
#include "server/secure/securekeys.h"
#include "server/sender/ratebalancer.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;
using apitest::jsonText;
using apitest::keysOf;
using apitest::Reply;
using apitest::request;
using apitest::UdpPeer;

// The four destination rights without Permission_Wrangler, which AccessTable adds where it is
// wanted. A user holding just this word reaches a destination through ownership alone.
constexpr Permission kDestinationWord =
    Permission_DestinationCreate | Permission_DestinationRead | Permission_DestinationUpdate |
    Permission_DestinationDelete;

// `more` is pasted in behind the id, so it has to be empty or begin with a comma: the id x with `,
// "sendRateMax": 1` gives {"destinationId": "x", "sendRateMax": 1}.
std::string idParams(const std::string& id, const std::string& more = "")
{
    return "{\"destinationId\": " + jsonText(id) + more + "}";
}

// The manager's destination engine started without receivers (senders still need a balancer
// and a receive port that is not theirs); connections become one of the prepared users with
// "test.become".
class DestinationMethodsTest : public ::testing::Test {
protected:
    // The balancer, the options, the serializer thread and "test.become" are all set up before
    // server.run(), so a client meets a complete manager.
    void SetUp() override
    {
        // The global points at a member of this fixture, so TearDown has to reset it before the
        // member is destroyed.
        TriggerManager::sManager = &triggers;
        APIManager& m = server.mgr;
        m.mDestinationManager.setRateBalancer(
            std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr));
        DestinationManager::InitOptions o;
        o.persistentStateDir = stateDir.path();
        o.persistentDestinations = true;
        o.receivePorts = {9};
        // Called after the defaults are filled in and before init() reads them, so a derived
        // fixture can replace any of them.
        adjustOptions(o);
        m.mDestinationManager.init(o);
        // savedDestinations() waits for a job on this serializer, so its thread must be running
        // before a test asks for the saved file.
        ASSERT_TRUE(m.mSerializer.startSingleThread("serializer"));
        (void)m.registerCommand("test.become", [this](const apitest::Input& in,
                                                       apitest::Output& out,
                                                       const APIServer::AliveProbe&) {
            std::string name;
            (void)in.parameters->getRequired("user", name);
            // The handler runs for a client's request while the test thread may be adding users,
            // so both sides take the lock.
            std::lock_guard<std::mutex> lock(mUsersMutex);
            // A name that was not added makes operator[] insert an empty pointer, and the
            // connection is then left without a user. Call addUser() before connectAs().
            APIManager::connectionData(in).user = mUsers[name];
            out.message = "became " + name;
            return true;
        });
        server.run();
        owner = apitest::userWithWord(kDestinationWord);
        addUser("owner", owner);
    }
    // The senders are stopped before the destinations are cleared, and both happen while the
    // triggers, the peer socket and the state directory still exist. This also has to work with a
    // transfer still queued, as the last test leaves one.
    void TearDown() override
    {
        server.mgr.mDestinationManager.stopSenders();
        server.mgr.mDestinationManager.clear();
        TriggerManager::sManager = nullptr;
    }

    // Hook for derived fixtures. It runs inside SetUp, so members it sets are ready when the test
    // body begins.
    virtual void adjustOptions(DestinationManager::InitOptions&) {}

    void addUser(const std::string& name, const User::Ptr& user)
    {
        // Tests add users while the server is already running, hence the lock. Adding a name again
        // replaces the user that later "test.become" calls find.
        std::lock_guard<std::mutex> lock(mUsersMutex);
        mUsers[name] = user;
    }
    // A fatal assertion in here returns from this helper only. The calling test goes on with a
    // connection that has no user, and its own checks then fail.
    void connectAs(apitest::RawClient& c, const std::string& name)
    {
        ASSERT_TRUE(c.connect(server.port()));
        const Reply r = c.call(request("test.become", "{\"user\": " + jsonText(name) + "}"));
        ASSERT_TRUE(r.success) << r.text;
    }
    // Another account: the accounts "nobody" stands for, with the given word.
    User::Ptr otherAccount(Permission word)
    {
        // Two calls give the same account, so users made with different words differ in their
        // rights alone.
        User::Ptr u = User::makeTrustedUser("nobody", w4::WinSID::forUid(65534));
        // A null result means the account cannot be logged on in this environment. AccessTable
        // turns that into a skip before it uses the pointer.
        if (!u->authenticate(""))
            return nullptr;
        u->setPermissions(word);
        return u;
    }
    // The user has the owner's name and SID and differs by token and session. A refusal between
    // the two therefore comes from the token session, not from the account.
    User::Ptr tokenUser(const std::string& token, const std::string& session, Permission word)
    {
        User::Ptr u = User::makeTokenUser(owner->getUserName(), owner->getSid(),
                                          SharedTokenSessionId{token, session}, RootPath(),
                                          static_cast<i64>(word));
        EXPECT_TRUE(u->authenticate(""));
        u->setPermissions(word);
        return u;
    }

    // Repeated calls send the same address and port, and an equal request is answered with the
    // existing destination. Tests that need separate ones pass `"exclusive": true` in `more`,
    // which is spliced in after the port and must begin with a comma.
    std::string create(apitest::RawClient& c, const std::string& more = "")
    {
        const Reply r = c.call(request(
            "send.createDestination", "{\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": " +
                                          std::to_string(peer.port()) + more + "}"));
        EXPECT_TRUE(r.success) << r.text;
        // The checks here are not fatal, so a failed creation still returns whatever id the reply
        // held, and the caller's later requests fail as well.
        const std::string id = r.stringAt("destinationId");
        EXPECT_EQ(r.message, "Destination " + id + " registered.");
        return id;
    }
    // The result of an asynchronous request started by `r`.
    static Reply resultOf(apitest::RawClient& c, const Reply& r)
    {
        // The first reply says only that the change was accepted and carries the request id. The
        // outcome comes from the second call, which is made once and not repeated, so the tests
        // rely on it to deliver the finished result.
        EXPECT_TRUE(r.success) << r.text;
        return c.call(request("getRequestResult",
                              "{\"requestId\": " + std::to_string(r.u64At("requestId")) + "}"));
    }
    // Whether the destination's record satisfies `shows` within the wait bound.
    template <typename Shows>
    static bool recordShows(apitest::RawClient& c, const std::string& id, Shows shows)
    {
        // Polling is needed because the record is built from snapshots the engine publishes in its
        // own time. A failed read counts as "not yet" and is tried again, for up to 20000 ms.
        return qvtest::eventuallyWithinMs(
            [&] {
                const Reply r = c.call(request("send.getDestination", idParams(id)));
                return r.success && r.ret() && shows(*r.ret());
            },
            20000);
    }
    std::string savedDestinations()
    {
        // An empty job is queued behind the saves already waiting on the single serializer thread.
        // Once it has run, those saves are done and the file can be read; without it the read
        // could see the state before the last change.
        const RequestHandlerResult done = runAndWait(
            server.mgr.mSerializer, [] { return RequestHandlerResult(); }, "flush");
        EXPECT_TRUE(done.response.success);
        return qvtest::readFile(stateDir.path() + "/destinations/destinations.json");
    }

    // Members are destroyed in reverse order, so the server goes before the peer it sends to, the
    // directory it saves into and the trigger manager. Keep `server` below these three.
    TriggerManager triggers;
    qvtest::TempDir stateDir;
    UdpPeer peer;
    apitest::Server server{false};
    User::Ptr owner;

private:
    // Guards mUsers, which the test thread fills and the "test.become" handler reads.
    std::mutex mUsersMutex;
    std::map<std::string, User::Ptr> mUsers;
};

// Compared as a whole vector, so a key that is added, dropped or moved in the record fails the
// tests. Creation replies, single reads and listings are all held to this one order.
const std::vector<std::string> kRecordKeys = {
    "destinationId", "destinationAddress", "owner", "ownerToken", "ownerTokenSession",
    "permittedDestinationPublicKey", "connectionId", "destinationIP", "destinationPort",
    "senderIP", "senderPort", "relayIP", "relayPort", "socketSendBufferSize",
    "socketRecvBufferSize", "numTransfersQueued", "priorityLanes", "sendRateAverage",
    "sendRateMax", "lastError", "lastErrorMessage", "roundTripTimeMs", "snapshotTime",
    "lastSendTime", "lastRecvTime", "lastDestinationServerId", "lastDestinationServerUid",
    "encryptionEnabled", "encryptedConnectionState", "destinationPublicKey", "permanent",
    "transferDefaults", "userData"};

// ---- The record ------------------------------------------------------------------------------

// A new destination that never heard from its peer, key by key, as created and as read.
TEST_F(DestinationMethodsTest, RecordOfANewDestination)
{
    apitest::RawClient c;
    connectAs(c, "owner");
    const u64 before = w4::wallClockMicros();
    // "permanent" is given as false because a destination created without it is permanent, as
    // ExpectedKeyAndDefaultPort shows. The record must therefore reflect the request and not the
    // default.
    const std::string id = create(c, ", \"permanent\": false, \"sendRateMax\": 80");
    Reply made = c.call(request("send.getDestination", idParams(id)));
    ASSERT_TRUE(made.success) << made.text;
    EXPECT_EQ(made.message, "Destination state read.");

    // `d`, and later `lanes` and `t`, refer into the reply `made`, so that reply must stay
    // untouched until the last of them is used. The second creation below goes into a reply of its
    // own.
    const rapidjson::Value& d = *made.ret();
    EXPECT_EQ(keysOf(d), kRecordKeys);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_STREQ(d["destinationAddress"].GetString(), "127.0.0.1");
    EXPECT_EQ(d["owner"].GetString(), owner->getUserName());
    EXPECT_STREQ(d["ownerToken"].GetString(), "");
    EXPECT_STREQ(d["ownerTokenSession"].GetString(), "");
    EXPECT_TRUE(d["permittedDestinationPublicKey"].IsNull());
    EXPECT_EQ(std::string(d["connectionId"].GetString()).size(), 32u);
    EXPECT_STREQ(d["destinationIP"].GetString(), "127.0.0.1");
    EXPECT_EQ(d["destinationPort"].GetUint(), peer.port());
    EXPECT_STREQ(d["senderIP"].GetString(), "127.0.0.1");
    // The request named no sender port, so the record has to show the port really in use and not a
    // 0 standing for "any".
    EXPECT_NE(d["senderPort"].GetUint(), 0u);
    EXPECT_TRUE(d["relayIP"].IsNull());
    EXPECT_TRUE(d["relayPort"].IsNull());
    EXPECT_EQ(d["socketSendBufferSize"].GetUint(), Sender::kSendBufferBytes);
    EXPECT_EQ(d["socketRecvBufferSize"].GetUint(), Sender::kRecvBufferBytes);
    EXPECT_EQ(d["numTransfersQueued"].GetUint(), 0u);
    // Lanes in the engine's order, largest share first, each share as the client wrote it.
    const rapidjson::Value& lanes = d["priorityLanes"];
    EXPECT_EQ(keysOf(lanes), (std::vector<std::string>{"high", "normal", "low", "idle"}));
    // Comparing doubles exactly works here only if the shares come back without rounding or
    // conversion on the way. Together they make up the whole: 0.7 + 0.25 + 0.05 + 0 = 1.
    EXPECT_EQ(lanes["high"].GetDouble(), 0.7);
    EXPECT_EQ(lanes["normal"].GetDouble(), 0.25);
    EXPECT_EQ(lanes["low"].GetDouble(), 0.05);
    EXPECT_EQ(lanes["idle"].GetDouble(), 0.0);
    EXPECT_EQ(d["sendRateAverage"].GetDouble(), 0.0);
    // 80 kbit/s are 10000 bytes/s inside, and 80 again outside.
    EXPECT_EQ(d["sendRateMax"].GetDouble(), 80.0);
    // Without an error the code is null while its text is an empty string, so a client has to test
    // the two differently.
    EXPECT_TRUE(d["lastError"].IsNull());
    EXPECT_STREQ(d["lastErrorMessage"].GetString(), "");
    EXPECT_TRUE(d["roundTripTimeMs"].IsNull());
    // Wall-clock time, not the monotonic clock's.
    EXPECT_GE(d["snapshotTime"].GetUint64() + 1000000, before);
    EXPECT_LE(d["snapshotTime"].GetUint64(), w4::wallClockMicros());
    EXPECT_TRUE(d["lastSendTime"].IsNull());
    EXPECT_TRUE(d["lastRecvTime"].IsNull());
    EXPECT_TRUE(d["lastDestinationServerId"].IsNull());
    EXPECT_TRUE(d["lastDestinationServerUid"].IsNull());
    EXPECT_FALSE(d["encryptionEnabled"].GetBool());
    EXPECT_STREQ(d["encryptedConnectionState"].GetString(), "disconnected");
    EXPECT_TRUE(d["destinationPublicKey"].IsNull());
    EXPECT_FALSE(d["permanent"].GetBool());
    const rapidjson::Value& t = d["transferDefaults"];
    EXPECT_EQ(keysOf(t), (std::vector<std::string>{"transferFlags", "overwriteMode",
                                                   "fileTimeResolutionMicroseconds",
                                                   "checkpointFrequencySeconds", "sendRateMax",
                                                   "priority", "priorityLane", "minCipher"}));
    // The creation request carried no transfer defaults, so the values from here on are the ones
    // the server fills in by itself.
    EXPECT_EQ(t["transferFlags"].GetUint(), 3u);
    EXPECT_EQ(t["overwriteMode"].GetUint(), 4u);
    EXPECT_EQ(t["fileTimeResolutionMicroseconds"].GetUint(), 0u);
    EXPECT_EQ(t["checkpointFrequencySeconds"].GetUint(), 120u);
    // Null although the destination itself is limited to 80 kbit/s: the limit of the destination
    // is not copied into the defaults of its transfers.
    EXPECT_TRUE(t["sendRateMax"].IsNull());
    EXPECT_EQ(t["priority"].GetUint(), 100u);
    EXPECT_STREQ(t["priorityLane"].GetString(), "normal");
    EXPECT_EQ(t["minCipher"].GetUint(), 2u);
    EXPECT_TRUE(d["userData"].IsObject() && d["userData"].ObjectEmpty());

    // The record of the creation is the same one.
    const Reply again = c.call(request(
        "send.createDestination", "{\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": " +
                                      std::to_string(peer.port()) + ", \"sendRateMax\": 80}"));
    // The repeated request leaves out "permanent" and still gets the existing destination, because
    // neither request asked for an exclusive one.
    ASSERT_TRUE(again.success) << again.text;
    EXPECT_EQ(again.stringAt("destinationId"), id);
    EXPECT_EQ(keysOf(*again.ret()), kRecordKeys);
}

// An authenticated destination shows its expected key; one without a port goes to 8886.
TEST_F(DestinationMethodsTest, ExpectedKeyAndDefaultPort)
{
    CryptoPP::AutoSeededRandomPool rng;
    IdentityPrivateKey key;
    u8 point[kPublicPointSize];
    ASSERT_TRUE(generateKeyPair(key, point, rng));
    std::string keyText;
    // The same text is sent in the request and expected back in the record, so the key has to
    // survive being parsed and written again unchanged.
    publicKeyText(point, keyText);

    apitest::RawClient c;
    connectAs(c, "owner");
    const std::string id = create(c, ", \"authenticateDestination\": true, "
                                     "\"destinationPublicKey\": " + jsonText(keyText));
    Reply r = c.call(request("send.getDestination", idParams(id)));
    EXPECT_EQ(r.stringAt("permittedDestinationPublicKey"), keyText);
    // The request did not mention "permanent", so true is the default.
    EXPECT_TRUE((*r.ret())["permanent"].GetBool());

    // Without a port this destination points at 8886 on the loopback address and not at the
    // fixture's peer. It is deleted at once instead of being left for TearDown.
    r = c.call(request("send.createDestination", "{\"destinationAddress\": \"127.0.0.1\"}"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.u64At("destinationPort"), 8886u);
    ASSERT_TRUE(c.call(request("send.deleteDestination", idParams(r.stringAt("destinationId"))))
                    .success);
}

// The server's own key pair makes every connection encrypted.
class EncryptedDestinationMethodsTest : public DestinationMethodsTest {
protected:
    // Both halves come from one generated pair and are stored as text. SetUp calls this before
    // init(), so the manager starts with the keys in place.
    void adjustOptions(DestinationManager::InitOptions& o) override
    {
        CryptoPP::AutoSeededRandomPool rng;
        IdentityPrivateKey key;
        u8 point[kPublicPointSize];
        ASSERT_TRUE(generateKeyPair(key, point, rng));
        ASSERT_TRUE(privateKeyText(key, o.privateKey));
        publicKeyText(point, o.publicKey);
    }
};

// A peer that never answers the handshake leaves the connection negotiating, with no key.
TEST_F(EncryptedDestinationMethodsTest, HandshakeWithoutAnswerIsNegotiating)
{
    apitest::RawClient c;
    connectAs(c, "owner");
    const std::string id = create(c);
    // The first snapshot may be older than the start of the handshake, so the state is polled.
    // IsTrue() is false for a value of another type, where GetBool() would assert.
    EXPECT_TRUE(recordShows(c, id, [](const rapidjson::Value& d) {
        return d["encryptionEnabled"].IsTrue() &&
               std::string(d["encryptedConnectionState"].GetString()) == "negotiating";
    }));
    const Reply r = c.call(request("send.getDestination", idParams(id)));
    EXPECT_TRUE((*r.ret())["destinationPublicKey"].IsNull());
}

// Through a relay a connection shares the receive port unless the request names its own port:
// before API version 16 an absent "senderPort" means the receive port, from 16 on a port of the
// system's choosing.
class RelayedDestinationMethodsTest : public DestinationMethodsTest {
protected:
    // The temporary peer is destroyed at the end of its statement, which frees the port again for
    // the sender that will share it. The new list replaces the base fixture's port 9.
    void adjustOptions(DestinationManager::InitOptions& o) override
    {
        // A port that was free a moment ago stands for the receive port.
        receivePort = UdpPeer().port();
        o.receivePorts = {receivePort};
    }
    // Set during SetUp and compared with "senderPort" in the test. It stays 0 until
    // adjustOptions() has run.
    u16 receivePort = 0;
};

TEST_F(RelayedDestinationMethodsTest, AbsentSenderPortDependsOnTheAPIVersion)
{
    apitest::RawClient c;
    connectAs(c, "owner");
    // The request is written out by hand because it has to carry its own "apiVersion". Destination
    // and relay both point at the silent peer, so the two calls below differ in the version alone.
    const auto created = [&](u32 apiVersion) {
        return c.call("{\"request\": \"send.createDestination\", \"apiVersion\": " +
                      std::to_string(apiVersion) +
                      ", \"parameters\": {\"destinationAddress\": \"127.0.0.1\", "
                      "\"destinationPort\": " + std::to_string(peer.port()) +
                      ", \"relayAddress\": \"127.0.0.1\", \"relayPort\": " +
                      std::to_string(peer.port()) + "}}");
    };
    Reply r = created(16);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_NE(r.u64At("senderPort"), u64(receivePort));
    EXPECT_EQ(r.stringAt("relayIP"), "127.0.0.1");
    EXPECT_EQ(r.u64At("relayPort"), u64(peer.port()));
    // Address, port and relay are the same as in the version 16 request, yet the answer must not
    // be that destination: its sender port was just shown to differ from the receive port.
    r = created(15);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.u64At("senderPort"), u64(receivePort));
}

// ---- Bad input -------------------------------------------------------------------------------

// Each refusal leaves the connection usable and creates nothing.
TEST_F(DestinationMethodsTest, BadInputIsRefusedOnTheSameConnection)
{
    struct Case {
        std::string params;
        const char* errorType;
        // Empty means that only the parameter reader's prefix is checked. Any other text has to
        // match completely.
        std::string message;
    };
    // Ends in a comma, so another member has to follow it. The cases with an empty or absent
    // address are written without it.
    const std::string to = "\"destinationAddress\": \"127.0.0.1\", ";
    // Two kinds of refusal: a value of the right type that is not acceptable gives
    // InvalidParameter, such as port 65536, one above the largest 16-bit number. A missing member
    // or a wrong type, such as the port as a string, gives InvalidParameterFormat.
    const std::vector<Case> cases = {
        {"{" + to + "\"destinationPort\": 0}", "InvalidParameter", ""},
        {"{" + to + "\"destinationPort\": 65536}", "InvalidParameter", ""},
        {"{" + to + "\"sendRateMax\": -1}", "InvalidParameter", ""},
        {"{" + to + "\"senderPort\": -2}", "InvalidParameter", ""},
        {"{" + to + "\"relayPort\": 0}", "InvalidParameter", ""},
        {"{" + to + "\"relayAddress\": \"\"}", "InvalidParameter", ""},
        {"{\"destinationAddress\": \"\"}", "InvalidParameter", ""},
        {"{" + to + "\"destinationPublicKey\": \"\"}", "InvalidParameter", ""},
        {"{" + to + "\"destinationPublicKey\": \"bm90IGEga2V5\"}", "InvalidParameter",
         "Invalid destination public key."},
        {"{" + to + "\"authenticateDestination\": true}", "InvalidParameter",
         "The destination's public key is required to authenticate the destination."},
        {"{}", "InvalidParameterFormat", ""},
        {"{" + to + "\"destinationPort\": \"8886\"}", "InvalidParameterFormat", ""},
    };
    apitest::RawClient c;
    connectAs(c, "owner");
    for (const Case& k : cases) {
        const Reply r = c.call(request("send.createDestination", k.params));
        // Fatal, unlike the checks after it: all cases share one connection, so once a call gets
        // no proper reply the later cases would prove nothing.
        ASSERT_TRUE(r.ok) << k.params;
        EXPECT_FALSE(r.success) << k.params;
        EXPECT_EQ(r.errorType, k.errorType) << k.params << " " << r.message;
        // rfind() with position 0 can match only at the start of the text, so a result of 0 means
        // "begins with". What the reader writes after the prefix is left open.
        if (!k.message.empty())
            EXPECT_EQ(r.message, k.message) << k.params;
        else
            EXPECT_EQ(r.message.rfind("Failed to read parameters: ", 0), 0u) << r.message;
    }
    // This call goes over the same connection as the refusals and so proves it still works. The
    // listing shows what the owner may see, and the count below it asks the manager directly.
    const Reply listed = c.call(request("send.getDestinations"));
    ASSERT_TRUE(listed.success) << listed.text;
    EXPECT_EQ(listed.ret()->Size(), 0u);
    EXPECT_EQ(server.mgr.mDestinationManager.connectionCountForTest(), 0u);
}

// Raises the loopback interface of the calling thread's network namespace.
bool loopbackUp()
{
    // The socket serves only as a handle for the ioctl calls; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The structure starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name
    // stays terminated.
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first so that the write keeps those not changed here. If the read
    // fails, `ok` is false and the && below skips the write.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return ok;
}

// Names that cannot be resolved, in a network namespace without any way out (a thread of its
// own, so the server, its connection threads and the client all live in it): code 10 with the
// resolver's text, for the destination and for the relay.
TEST_F(DestinationMethodsTest, UnresolvableNamesFailTheCreation)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    std::vector<Reply> replies(2);
    bool isolated = false;
    // unshare() moves just the calling thread, and threads started from it inherit the new
    // namespace. The test thread and the fixture's own server keep the normal network.
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp())
            return;
        // Set only when both steps worked, so a system that forbids namespaces leads to a skip. If
        // something fails after this point the replies stay empty and the assertion on `ok`
        // reports it.
        isolated = true;
        // This manager has none of the fixture's setup, so there is no "test.become" here; the
        // client logs in with the permission word as a number.
        apitest::Server isolatedServer;
        isolatedServer.mgr.mDestinationManager.setRateBalancer(
            std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr));
        apitest::RawClient c;
        if (!c.connect(isolatedServer.port()))
            return;
        (void)c.call(apitest::loginRequest(u64(kDestinationWord)));
        // The top-level domain .invalid is reserved and does not resolve, so the lookup fails
        // whatever the resolver's setup.
        replies[0] = c.call(request("send.createDestination",
                                    "{\"destinationAddress\": \"nowhere.invalid\"}"));
        // The destination is a literal address, which leaves the relay's name as the one lookup
        // that can fail.
        replies[1] = c.call(request("send.createDestination",
                                    "{\"destinationAddress\": \"127.0.0.1\", \"relayAddress\": "
                                    "\"relay.invalid\"}"));
    });
    // After the join `replies` and `isolated` can be read without a lock, since the thread that
    // wrote them has ended.
    inside.join();
    if (!isolated)
        GTEST_SKIP() << "no network namespace could be made here";
    ASSERT_TRUE(replies[0].ok && replies[1].ok);
    EXPECT_EQ(replies[0].errorType, "OperationFailed");
    EXPECT_EQ(replies[0].message.rfind("Failed to lookup host nowhere.invalid: ", 0), 0u)
        << replies[0].message;
    EXPECT_EQ(replies[1].errorType, "OperationFailed");
    // The relay's failure wraps the text of the ordinary lookup failure, so both prefixes appear
    // one after the other.
    EXPECT_EQ(replies[1].message.rfind(
                  "Failed to lookup relay server: Failed to lookup host relay.invalid: ", 0),
              0u)
        << replies[1].message;
}

// ---- Access ----------------------------------------------------------------------------------

// Only owners and wranglers reach a destination; everybody else is told it does not exist,
// and a token caller never sees the owner's name.
TEST_F(DestinationMethodsTest, AccessTable)
{
    const User::Ptr other = otherAccount(kDestinationWord);
    if (!other)
        GTEST_SKIP() << "the account nobody cannot be logged on here";
    addUser("other", other);
    // The same account as "other" with one more right, so the difference between their rows in the
    // table comes from Permission_Wrangler.
    addUser("wrangler", otherAccount(kDestinationWord | Permission_Wrangler));
    addUser("ownToken", tokenUser("T1", "S1", kDestinationWord));
    addUser("otherSession", tokenUser("T2", "S2", kDestinationWord));
    addUser("tokenWrangler", tokenUser("T3", "S3", kDestinationWord | Permission_Wrangler));

    apitest::RawClient own;
    connectAs(own, "owner");
    const std::string mine = create(own);
    apitest::RawClient viaToken;
    connectAs(viaToken, "ownToken");
    // Owner and token user share account, address and port, so the token session asks for an
    // exclusive destination. The table below needs two distinct ids to tell the callers apart.
    const std::string tokens = create(viaToken, ", \"exclusive\": true");
    ASSERT_NE(mine, tokens);

    struct Case {
        const char* user;  // null: not authenticated
        // Expected from the three methods called on `mine`. For the two asynchronous ones
        // "Success" means that the request was accepted, not that the change has been made.
        const char* errorType;
        // The ids "send.getDestinations" should return, in any order, since both sides are sorted
        // before they are compared.
        std::vector<std::string> listed;
    };
    const std::vector<Case> cases = {
        {nullptr, "NotAuthenticated", {}},
        {"owner", "Success", {mine, tokens}},
        {"other", "DestinationNotFound", {}},
        {"otherSession", "DestinationNotFound", {}},
        {"wrangler", "Success", {mine, tokens}},
    };
    // One lane with the whole share is a valid set, so a refusal can only be about access.
    const std::string lanes = ", \"priorityLanes\": {\"a\": 1}";
    for (const Case& k : cases) {
        apitest::RawClient c;
        if (k.user)
            connectAs(c, k.user);
        else
            ASSERT_TRUE(c.connect(server.port()));
        const std::string who = k.user ? k.user : "anonymous";
        for (const auto& [method, more] : std::vector<std::pair<std::string, std::string>>{
                 {"send.getDestination", ""},
                 {"send.setSendRateMaxAsync", ", \"sendRateMax\": 100"},
                 {"send.setPriorityLanesAsync", lanes}}) {
            const Reply r = c.call(request(method, idParams(mine, more)));
            EXPECT_EQ(r.errorType, k.errorType) << who << " " << method << " " << r.message;
            if (std::string(k.errorType) == "DestinationNotFound") {
                EXPECT_EQ(r.message,
                          "Could not access destination '" + mine + "': Destination not found.");
            }
        }
        const Reply r = c.call(request("send.getDestinations"));
        // An anonymous caller gets an error and no list, so the loop moves on before the reply is
        // read as an array.
        if (!k.user) {
            EXPECT_EQ(r.errorType, "NotAuthenticated");
            continue;
        }
        std::vector<std::string> got;
        for (const auto& d : r.ret()->GetArray())
            got.emplace_back(d["destinationId"].GetString());
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = k.listed;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << who;
        // Deletion is tried only by callers who must be refused. An allowed caller would remove
        // `mine`, which the later rows and the checks after the loop still need.
        if (std::string(k.errorType) == "DestinationNotFound") {
            EXPECT_EQ(c.call(request("send.deleteDestination", idParams(mine))).errorType,
                      "DestinationNotFound")
                << who;
        }
    }

    // Owner's view of the token session's destination: the session shown, the name too.
    Reply r = own.call(request("send.getDestination", idParams(tokens)));
    EXPECT_EQ(r.stringAt("owner"), owner->getUserName());
    EXPECT_EQ(r.stringAt("ownerToken"), "T1");
    EXPECT_EQ(r.stringAt("ownerTokenSession"), "S1");
    // The session itself sees its token but no name; another session's token caller with
    // wrangler rights sees neither.
    r = viaToken.call(request("send.getDestination", idParams(tokens)));
    EXPECT_EQ(r.stringAt("owner"), "");
    EXPECT_EQ(r.stringAt("ownerToken"), "T1");
    EXPECT_EQ(r.stringAt("ownerTokenSession"), "S1");
    apitest::RawClient tw;
    connectAs(tw, "tokenWrangler");
    r = tw.call(request("send.getDestination", idParams(tokens)));
    // The read has to succeed first: the three empty texts below then mean hidden values and not a
    // failed request.
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.stringAt("owner"), "");
    EXPECT_EQ(r.stringAt("ownerToken"), "");
    EXPECT_EQ(r.stringAt("ownerTokenSession"), "");
    // The owner's own destination is not the token session's.
    EXPECT_EQ(viaToken.call(request("send.getDestination", idParams(mine))).errorType,
              "DestinationNotFound");
}

// Each method wants its own bit.
TEST_F(DestinationMethodsTest, EachMethodChecksItsPermission)
{
    struct Case {
        const char* method;
        Permission bit;
    };
    const std::vector<Case> cases = {
        {"send.createDestination", Permission_DestinationCreate},
        {"send.getDestination", Permission_DestinationRead},
        {"send.getDestinations", Permission_DestinationRead},
        {"send.deleteDestination", Permission_DestinationDelete},
        {"send.setSendRateMaxAsync", Permission_DestinationUpdate},
        {"send.setPriorityLanesAsync", Permission_DestinationUpdate},
    };
    // One set of parameters serves all the methods. The id "x" names no destination, so a
    // permission check made after the lookup would show up as DestinationNotFound.
    const std::string params = "{\"destinationAddress\": \"127.0.0.1\", \"destinationId\": \"x\", "
                               "\"sendRateMax\": 1, \"priorityLanes\": {\"a\": 1}}";
    for (const Case& k : cases) {
        // The user keeps the rest of the default rights and loses just the bit under test. The
        // method name doubles as the user name.
        addUser(k.method, apitest::userWithWord(Permission_Default & ~k.bit));
        apitest::RawClient c;
        connectAs(c, k.method);
        const Reply r = c.call(request(k.method, params));
        EXPECT_EQ(r.errorType, "InsufficientPermissions") << k.method;
        EXPECT_EQ(r.message, "You don't have enough permission to use this method.");
    }
    // Covers the refused "send.createDestination": the refusal must come before a connection is
    // made.
    EXPECT_EQ(server.mgr.mDestinationManager.connectionCountForTest(), 0u);
}

// ---- Rate and lanes --------------------------------------------------------------------------

// kbit/s in and out, bytes/s inside where the engine's floor of 3000 bytes/s applies: 10 and 0
// kbit/s both become 24; a negative rate removes the limit.
TEST_F(DestinationMethodsTest, SendRateMaxChanges)
{
    apitest::RawClient c;
    connectAs(c, "owner");
    const std::string id = create(c);
    struct Case {
        // Pasted into the JSON without quotes, so the notation itself is tested: 1e3 has to be
        // read as 1000.
        const char* rate;
        double shown;  // negative: null
    };
    // 10 kbit/s are 1250 bytes/s, which is below the floor and is raised to 3000 bytes/s, or 3000
    // * 8 / 1000 = 24 kbit/s. 800 kbit/s are 100000 bytes/s and pass through unchanged.
    for (const Case& k : std::vector<Case>{{"10", 24}, {"0", 24}, {"800", 800}, {"1e3", 1000},
                                           {"-5", -1}}) {
        const Reply started = c.call(
            request("send.setSendRateMaxAsync",
                    idParams(id, ", \"sendRateMax\": " + std::string(k.rate))));
        EXPECT_EQ(started.message, "Destination max send rate change requested.");
        const Reply r = resultOf(c, started);
        ASSERT_TRUE(r.success) << k.rate << " " << r.text;
        ASSERT_EQ(keysOf(*r.ret()), std::vector<std::string>{"sendRateMax"});
        const rapidjson::Value& shown = (*r.ret())["sendRateMax"];
        // The type is tested before the number is read, because GetDouble() on a null value would
        // assert.
        if (k.shown < 0)
            EXPECT_TRUE(shown.IsNull()) << k.rate;
        else
            EXPECT_TRUE(shown.IsNumber() && shown.GetDouble() == k.shown) << k.rate;
        // The record follows once the engine has published its next snapshot.
        EXPECT_TRUE(recordShows(c, id, [&](const rapidjson::Value& d) {
            // An earlier snapshot may still hold the previous value, including the null of a
            // destination without a limit. For the rate 0 the record already shows 24 from the
            // case before, so there the request's result is the stronger check.
            const rapidjson::Value& stored = d["sendRateMax"];
            return k.shown < 0 ? stored.IsNull()
                               : stored.IsNumber() && stored.GetDouble() == k.shown;
        })) << k.rate;
    }
    const Reply missing = c.call(request("send.setSendRateMaxAsync", idParams(id)));
    EXPECT_EQ(missing.errorType, "InvalidParameterFormat");
    // An id of the usual length that belongs to no destination is refused in the first reply, so
    // there is no request result to fetch.
    const Reply unknown = c.call(request("send.setSendRateMaxAsync",
                                         idParams("00000000000000000000000000000000",
                                                  ", \"sendRateMax\": 1")));
    EXPECT_EQ(unknown.errorType, "DestinationNotFound");
}

// The lanes a client sets come back in the engine's order; an empty set is refused at once,
// one the engine refuses fails the request with the engine's text.
TEST_F(DestinationMethodsTest, PriorityLaneChanges)
{
    apitest::RawClient c;
    connectAs(c, "owner");
    const std::string id = create(c);
    // Sent as bulk, rush, spare and expected back by falling share: 0.75, 0.25, 0. A lane with
    // share 0 is allowed and still listed, as long as the sum is 1.
    const Reply started = c.call(request(
        "send.setPriorityLanesAsync",
        idParams(id, ", \"priorityLanes\": {\"bulk\": 0.25, \"rush\": 0.75, \"spare\": 0}")));
    EXPECT_EQ(started.message, "Priority lane change requested.");
    Reply r = resultOf(c, started);
    ASSERT_TRUE(r.success) << r.text;
    const std::vector<std::string> order{"rush", "bulk", "spare"};
    EXPECT_EQ(keysOf((*r.ret())["priorityLanes"]), order);
    EXPECT_EQ((*r.ret())["priorityLanes"]["rush"].GetDouble(), 0.75);
    const auto showsOrder = [&](const rapidjson::Value& d) {
        return keysOf(d["priorityLanes"]) == order;
    };
    EXPECT_TRUE(recordShows(c, id, showsOrder));

    // This and the next two refusals are found while the request is read, so they arrive in the
    // first reply.
    r = c.call(request("send.setPriorityLanesAsync", idParams(id, ", \"priorityLanes\": {}")));
    EXPECT_EQ(r.errorType, "InvalidParameter");
    EXPECT_EQ(r.message, "No priority lanes provided.");
    r = c.call(request("send.setPriorityLanesAsync", idParams(id)));
    EXPECT_EQ(r.errorType, "InvalidParameterFormat");
    r = c.call(request("send.setPriorityLanesAsync",
                       idParams(id, ", \"priorityLanes\": {\"a\": \"x\"}")));
    EXPECT_EQ(r.errorType, "InvalidParameterFormat");

    // The shares add up to 1.1. The request is well formed and therefore accepted, which
    // resultOf() checks, and the failure appears only in its result.
    const Reply refused = resultOf(
        c, c.call(request("send.setPriorityLanesAsync",
                          idParams(id, ", \"priorityLanes\": {\"a\": 0.5, \"b\": 0.6}"))));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.errorType, "OperationFailed");
    EXPECT_EQ(refused.message, "Priority lane rates must sum to 1.");
    // A refused set must not be applied even in part: the record still lists the three lanes set
    // earlier.
    r = c.call(request("send.getDestination", idParams(id)));
    EXPECT_TRUE(showsOrder(*r.ret()));
}

// ---- Listing and deletion --------------------------------------------------------------------

TEST_F(DestinationMethodsTest, ListingLimit)
{
    apitest::RawClient c;
    connectAs(c, "owner");
    // Without "exclusive" the three equal requests would all be answered with the same destination
    // and there would be nothing to limit.
    for (int i = 0; i < 3; ++i)
        (void)create(c, ", \"exclusive\": true");
    // Pairs of limit and expected count. 0 means no limit, and a limit above the three existing
    // destinations returns just those three.
    const std::vector<std::pair<int, unsigned>> limits{{0, 3}, {1, 1}, {2, 2}, {5, 3}};
    for (const auto& [limit, count] : limits) {
        const Reply r =
            c.call(request("send.getDestinations", "{\"limit\": " + std::to_string(limit) + "}"));
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Destinations enumerated.");
        EXPECT_EQ(r.ret()->Size(), count) << limit;
        for (const auto& d : r.ret()->GetArray())
            EXPECT_EQ(keysOf(d), kRecordKeys);
    }
}

// Creation runs the trigger and saves; deletion records the event and saves again.
TEST_F(DestinationMethodsTest, CreationAndDeletionAreSavedLoggedAndTriggered)
{
    qvtest::TempDir triggerDir;
    const std::string argsFile = triggerDir.file("args");
    // The script writes to a second file and then renames it. The rename happens in one step, so
    // once `args` exists it is complete and the wait below cannot read half a line.
    qvtest::writeFile(triggerDir.file("send.destinationCreated.sh"),
                      "echo \"$@\" > " + argsFile + ".part && mv " + argsFile + ".part " + argsFile +
                          "\n");
    ASSERT_TRUE(triggers.start(triggerDir.path(), false, false));
    EventLog log;
    ASSERT_TRUE(log.start());
    EventLog::sEventLog = &log;
    // A call that times out leaves its handler running: it must find no log rather than this
    // one gone.
    struct Detach {
        // `detach` is declared after `log` and so is destroyed before it, also when a fatal
        // assertion leaves the test early.
        ~Detach() { EventLog::sEventLog = nullptr; }
    } detach;

    apitest::RawClient c;
    connectAs(c, "owner");
    Reply r = c.call(request(
        "send.createDestination", "{\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": " +
                                      std::to_string(peer.port()) + "}"));
    ASSERT_TRUE(r.success) << r.text;
    const std::string id = r.stringAt("destinationId");
    // Written as address:port, the form in which the trigger receives the sender's end as its
    // third argument.
    const std::string local = r.stringAt("senderIP") + ":" + std::to_string(r.u64At("senderPort"));
    EXPECT_NE(savedDestinations().find(id), std::string::npos);
    // The script runs in a process of its own and may finish after the reply has arrived, so its
    // output is waited for.
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return fs::exists(argsFile); }, 20000));
    EXPECT_EQ(qvtest::readFile(argsFile),
              id + " 127.0.0.1:" + std::to_string(peer.port()) + " " + local + "\n");

    r = c.call(request("send.deleteDestination", idParams(id)));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Destination " + id + " deleted.");
    EXPECT_EQ(savedDestinations().find(id), std::string::npos);
    // The second deletion is refused and must leave no event: the list of names at the end holds a
    // single "destinationDeleted".
    r = c.call(request("send.deleteDestination", idParams(id)));
    EXPECT_EQ(r.errorType, "DestinationNotFound");
    EXPECT_EQ(c.call(request("send.getDestination", idParams(id))).errorType,
              "DestinationNotFound");

    // The log is stopped and detached before it is read, so no event is added while writeJson()
    // goes through it.
    ASSERT_TRUE(log.stop());
    EventLog::sEventLog = nullptr;
    ASSERT_TRUE(triggers.stop());
    w4::json::Writer w;
    std::vector<std::string> names;
    // The callback decides which events are written and collects their names on the way. No-op
    // events are dropped, and the others must carry the owner as their actor.
    log.writeJson(
        w,
        [&](u64, const std::string& name, bool hasActor, const w4::WinSID& sid,
            const SharedTokenSessionId&) {
            if (name == EventLog::kNoOpEventName)
                return false;
            EXPECT_TRUE(hasActor && sid == owner->getSid()) << name;
            names.push_back(name);
            return true;
        },
        0);
    // An exact comparison, so both the order and the absence of further events are checked.
    EXPECT_EQ(names, (std::vector<std::string>{"destinationCreated", "destinationDeleted"}));
    EXPECT_NE(std::string(w.getString()).find("\"destinationId\": \"" + id + "\""),
              std::string::npos);
}

// A destination with a queued transfer stays.
TEST_F(DestinationMethodsTest, DeletionIsRefusedWhileATransferIsQueued)
{
    apitest::RawClient c;
    connectAs(c, "owner");
    const std::string id = create(c);

    qvtest::TempDir tree;
    qvtest::writeFile(tree.file("f"), qvtest::randomBytes(4096, 5));
    ManifestMaker::FileLists lists;
    std::string error;
    ASSERT_TRUE(
        ManifestMaker::collectFiles(lists, {{tree.path(), "", {}, {}}}, *owner, 0, 0, &error))
        << error;
    // Starts out as a failure, so if createTransferManifest() set nothing, the assertion after it
    // would report "unset" instead of using an empty manifest.
    Outcome<ManifestMaker::TransferManifest> made("unset", ErrorType_OperationFailed);
    // Formed before the manifest because the manifest is made for this id, and the transfer
    // request below has to carry the same one.
    const std::string transferId = formatObjectId(ObjectType_Transfer, server.mgr.instanceId(), 7);
    ManifestMaker::createTransferManifest(lists, made, "/nonexistent-dst", owner->getUserName(), "",
                                          "", owner->getUserName(), "", 0, 1, 3, 0, transferId, {},
                                          "", u64{1} << 40);
    ASSERT_TRUE(made.success) << made.message;
    // This local variable hides the helper function of the same name, which is why the calls below
    // are written as apitest::request.
    TransferRequest request;
    request.transferId = transferId;
    request.destinationId = id;
    request.manifestId = formatObjectId(ObjectType_Manifest, server.mgr.instanceId(), 1);
    request.destinationPath = "/nonexistent-dst";
    // The manifests are read as the owner: this thread must be able to impersonate.
    resetThreadImpersonationName();
    // The transfer is handed to the manager directly and not through an API method. Impersonation
    // is reverted before the outcome is asserted, so the thread gets its identity back even if the
    // test ends there.
    const Outcome<TransferOutput> transfer = server.mgr.mDestinationManager.createTransfer(
        owner, request, made.value.manifests, made.value.completion, 1);
    (void)revertThreadImpersonation();
    ASSERT_TRUE(transfer.success) << transfer.message;
    // Deletion is tried only once the record counts the transfer. The peer does not answer, so the
    // transfer cannot complete and stays queued for the check.
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] {
            const Reply r = c.call(apitest::request("send.getDestination", idParams(id)));
            return r.u64At("numTransfersQueued") == 1;
        },
        20000));

    const Reply r = c.call(apitest::request("send.deleteDestination", idParams(id)));
    EXPECT_EQ(r.errorType, "OperationFailed");
    EXPECT_EQ(r.message, "Cannot delete destination while transfers are in progress.");
    // The refused deletion must leave the destination in place and readable.
    EXPECT_TRUE(c.call(apitest::request("send.getDestination", idParams(id))).success);
}

} // namespace
} // namespace vq

// The connection methods of a real API manager on 127.0.0.1 whose destination manager serves
// destinations made in-process (real sender engines on UDP sockets): who may use them, the
// connection record, the rate and ping changes, and send.testConnection against a stalling
// listener and against a second server (the real binary as a child process) plainly on
// 127.0.0.1 and over TLS on 127.0.0.2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/apimanagertest.h"
#include "arch/clock.h"
#include "server/receiverengine/receiver.h"
#include "support/accounts.h"
#include "support/auditlog.h"
#include "support/childprocess.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {
namespace {

using apitest::loginRequest;
using apitest::Reply;
using apitest::request;

// Both addresses are in host byte order: the socket helpers below pass this one through htonl
// before bind, while NetAddress and sendHost take it as it stands.
constexpr u32 kLoopback = 0x7F000001;
constexpr u32 kSecondLoopback = 0x7F000002;
// Minus one sets all 64 bits. It is the same word as the 18446744073709551615 (2^64 - 1) that
// several tests write into the JSON of test.login.
constexpr Permission kEveryBit = -1;
// Bit 63 is clear and the other 63 bits are set, so a refusal of this word can only be due to the
// missing superuser bit.
constexpr Permission kAllButSuperuser = Permission(0x7fffffffffffffffULL);
// A superuser word as a test can make it: bit 63 without bit 61.
constexpr Permission kSuperuserNoWrangler = Permission(0x80000000ffffffffULL);
// The two refusals carry the same error type, InsufficientPermissions, so it is the message that
// tells a test which of the two checks turned the caller down.
constexpr const char* kNotSuperuser = "You must have super user permission to use this method.";
constexpr const char* kNoWrangler = "Wrangler or user priviledges required.";

std::string errorName(u32 code) { return errorTypeName(code); }

// Wires a receiver, a rate balancer and the destination manager into the test server by hand, then
// opens one raw client. Logons made through call() stay with that client's connection, so a test
// logs on once and its later calls run as that user, until another test.login replaces the word.
class ConnectionMethods : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<apitest::Server>();
        APIManager& m = server->mgr;
        std::vector<Receiver*> receivers;
        {
            // The lock covers the change to the receiver list. The raw pointer taken from it
            // remains valid after the block, because the list owns the Receiver through a
            // unique_ptr and growing the vector would not move the object.
            w4::MutexLock lock(m.mReceiversMutex);
            m.mReceivers.push_back(
                std::make_unique<Receiver>(&m.mReceiverStaging, &m.mDestinationManager));
            receivers.push_back(m.mReceivers.back().get());
        }
        // The balancer gets raw receiver pointers and the addresses of two mutexes that belong to
        // the manager, so none of these may go away while it is in use.
        m.mRateBalancer = std::make_shared<RateBalancer>(receivers, &m.mDestinationManager.mutex(),
                                                         &m.mReceiversMutex);
        m.mDestinationManager.setRateBalancer(m.mRateBalancer);
        DestinationManager::InitOptions options;
        options.sendHost = kLoopback;
        // firstReceivePort is read here once. A derived fixture that wants another port has to set
        // it before calling this SetUp.
        options.receivePorts = {firstReceivePort};
        m.mDestinationManager.init(options);
        owner = apitest::userWithWord(Permission_Default);
        // A fatal failure in SetUp keeps the test body from running, so the tests can take a
        // connected client for granted.
        ASSERT_TRUE(client.connect(server->port()));
    }
    void TearDown() override {
        // The client goes first, so that the server is torn down without this connection still
        // open. After a skipped or failed SetUp this also runs, and then server may still be null,
        // which reset() accepts.
        client.close();
        server.reset();
    }

    // A destination of `by` (the owner by default) at ip:port; its state.
    DestinationManager::DestinationState makeDestination(u32 ip, u16 port, User::Ptr by = nullptr) {
        DestinationManager::DestinationInfo info;
        info.destinationAddress = NetAddress(ip, port);
        info.destinationAddressName = info.destinationAddress.ipString();
        // No particular sender port is asked for. The connection record later shows the real one,
        // which the listing test expects to be above 0.
        info.senderPort = -1;
        const Outcome<DestinationManager::DestinationState> made =
            server->mgr.mDestinationManager.createDestination(by ? by : owner, info, -1.0);
        // This has to be an EXPECT, since gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one. After a failure the caller goes on with whatever
        // made.value holds.
        EXPECT_TRUE(made.success) << made.message;
        return made.value;
    }

    // The parameters are raw JSON text that is pasted into the request, so callers must bring
    // their own braces and quotes.
    Reply call(const std::string& method, const std::string& parameters = "{}",
               u32 timeoutMs = 20000) {
        return client.call(request(method, parameters), timeoutMs);
    }
    // The finished result of an asynchronous request answered by `started`.
    Reply resultOf(const Reply& started) {
        // There is no polling here: one getRequestResult call has to bring the finished result.
        // Tests also use this as a barrier, to be sure a change has been carried out before they
        // read it back.
        EXPECT_TRUE(started.success) << started.text;
        return call("getRequestResult",
                    "{\"requestId\": " + std::to_string(started.u64At("requestId")) + "}");
    }

    std::unique_ptr<apitest::Server> server;
    apitest::RawClient client;
    User::Ptr owner;
    u16 firstReceivePort = 1;
};

// Runs each of three methods as four callers. The words differ in bits 63 and 61, so the table
// shows that a caller needs both, and that a missing bit 63 is reported with its own message,
// different from that for a missing bit 61.
TEST_F(ConnectionMethods, OnlySuperusersWithTheWranglerBitReachConnections) {
    const std::string id = makeDestination(kLoopback, 9).connection.connectionId;
    const std::string byId = "{\"connectionId\": \"" + id + "\"}";
    struct Case {
        const char* caller;
        bool logOn;
        Permission word;
        bool success;
        u32 code;
        const char* message;
    } cases[] = {
        {"nobody", false, 0, false, ErrorType_NotAuthenticated, "You have not authenticated yet."},
        {"every bit but 63", true, kAllButSuperuser, false, ErrorType_InsufficientPermissions,
         kNotSuperuser},
        {"superuser without bit 61", true, kSuperuserNoWrangler, false,
         ErrorType_InsufficientPermissions, kNoWrangler},
        {"superuser and wrangler", true, kEveryBit, true, 0, nullptr},
    };
    const std::pair<const char*, std::string> methods[] = {
        {"send.getConnection", byId},
        {"send.getConnections", "{}"},
        {"send.updateConnectionParamsAsync", byId},
    };
    for (const Case& c : cases) {
        // A new connection for each case means that no logon carries over, which the first case,
        // without a logon, depends on.
        apitest::RawClient caller;
        ASSERT_TRUE(caller.connect(server->port()));
        if (c.logOn) {
            ASSERT_TRUE(caller.call(loginRequest(c.word)).success);
        }
        for (const auto& [method, parameters] : methods) {
            const Reply r = caller.call(request(method, parameters));
            // ok and success are different things: a refusal is still a well-formed reply with ok
            // true. Without a reply the checks below would have nothing to compare, hence the
            // ASSERT.
            ASSERT_TRUE(r.ok) << c.caller << " " << method;
            EXPECT_EQ(r.success, c.success) << c.caller << " " << method << ": " << r.text;
            // The successful case has a null message, and comparing a std::string with a null
            // pointer is undefined, so the texts are compared for refusals alone.
            if (!c.success) {
                EXPECT_EQ(r.errorType, errorName(c.code)) << c.caller << " " << method;
                EXPECT_EQ(r.message, c.message) << c.caller << " " << method;
            }
        }
    }
}

TEST_F(ConnectionMethods, RecordsListInIdOrderUpToTheLimit) {
    std::vector<std::string> ids;
    for (u16 port : {9, 10, 11})
        ids.push_back(makeDestination(kLoopback, port).connection.connectionId);
    // The ids need not rise in the order of creation. Sorting them as strings gives the order that
    // the listing is expected to have, whichever port each one belongs to.
    std::sort(ids.begin(), ids.end());
    ASSERT_TRUE(call("test.login", "{\"permissions\": 18446744073709551615}").success);

    // The two clock readings bracket both listings, so the snapshot time of any record in them can
    // be checked against this span.
    const u64 before = w4::wallClockMicros();
    const Reply two = call("send.getConnections", "{\"limit\": 2}");
    const Reply all = call("send.getConnections");
    const u64 after = w4::wallClockMicros();
    ASSERT_TRUE(two.success) << two.text;
    EXPECT_EQ(two.message, "Connections enumerated.");
    ASSERT_TRUE(two.ret()->IsArray());
    // ASSERT rather than EXPECT, because the lines below index into the array and must not run
    // past its end.
    ASSERT_EQ(two.ret()->Size(), 2u);
    EXPECT_EQ((*two.ret())[0]["connectionId"].GetString(), ids[0]);
    EXPECT_EQ((*two.ret())[1]["connectionId"].GetString(), ids[1]);
    ASSERT_TRUE(all.success);
    ASSERT_EQ(all.ret()->Size(), 3u);

    const rapidjson::Value& record = (*all.ret())[0];
    const std::vector<std::string> keys = {
        "connectionId", "destinationIP", "destinationPort", "senderIP", "senderPort", "relayIP",
        "relayPort", "socketSendBufferSize", "socketRecvBufferSize", "sendRate", "sendRateMin",
        "sendRateMax", "sendRateAverage", "sendRateAverageWindow", "rateControllerActive",
        "rateControlMethod", "numTransfersQueued", "lastError", "lastErrorMessage",
        "roundTripTimeMs", "snapshotTime", "lastSendTime", "lastRecvTime",
        "lastDestinationServerId", "lastDestinationServerUid", "encryptionEnabled",
        "encryptedConnectionState", "destinationPublicKey"};
    // rapidjson keeps members in the order they were written, so comparing the two vectors fixes
    // the names, their number and their order. A field added to the record or moved within it has
    // to be changed in the list above too.
    std::vector<std::string> seen;
    for (auto it = record.MemberBegin(); it != record.MemberEnd(); ++it)
        seen.push_back(it->name.GetString());
    EXPECT_EQ(seen, keys);
    EXPECT_STREQ(record["destinationIP"].GetString(), "127.0.0.1");
    EXPECT_EQ(record["destinationPort"].GetInt(), 9);
    EXPECT_STREQ(record["senderIP"].GetString(), "127.0.0.1");
    EXPECT_GT(record["senderPort"].GetInt(), 0);
    // Missing values take two forms in the record: the relay, the last error, the remote server id
    // and the public key are null, while lastErrorMessage is an empty string.
    EXPECT_TRUE(record["relayIP"].IsNull());
    EXPECT_TRUE(record["relayPort"].IsNull());
    EXPECT_EQ(record["numTransfersQueued"].GetUint64(), 0u);
    EXPECT_EQ(record["sendRateAverage"].GetDouble(), 0.0);
    EXPECT_EQ(record["sendRateAverageWindow"].GetDouble(), 0.0);
    EXPECT_TRUE(record["lastError"].IsNull());
    EXPECT_STREQ(record["lastErrorMessage"].GetString(), "");
    EXPECT_TRUE(record["lastDestinationServerId"].IsNull());
    EXPECT_STRNE(record["encryptedConnectionState"].GetString(), "connected");
    EXPECT_TRUE(record["destinationPublicKey"].IsNull());
    // Engine times are monotonic; the record shows them on the wall clock.
    EXPECT_GE(record["snapshotTime"].GetUint64() + 2000000, before);
    // The bounds are uneven: the snapshot may be up to two seconds (2,000,000 microseconds) older
    // than the first clock reading, but it may not lie after the second one.
    EXPECT_LE(record["snapshotTime"].GetUint64(), after);
}

TEST_F(ConnectionMethods, ConnectionIdsAreCheckedAndTheConnectionKept) {
    ASSERT_TRUE(call("test.login", "{\"permissions\": 18446744073709551615}").success);
    // Made before the failing calls and looked up again after them, to show that the rejected
    // requests left the connection in place.
    const std::string known = makeDestination(kLoopback, 9).connection.connectionId;
    // An empty message means that just the common prefix of parameter errors is checked. The id
    // '0123' passes the parameter check and fails at the lookup. An id of 'x' does not exist
    // either, yet those cases expect a parameter error, so the parameters have to be checked
    // before the connection is looked up.
    struct Case {
        const char* method;
        const char* parameters;
        u32 code;
        std::string message;
    } cases[] = {
        {"send.getConnection", R"({"connectionId": "0123"})", ErrorType_ConnectionNotFound,
         "Could not access connection '0123': Connection not found."},
        {"send.updateConnectionParamsAsync", R"({"connectionId": "0123"})",
         ErrorType_ConnectionNotFound, "Could not access connection '0123': Connection not found."},
        {"send.getConnection", R"({"connectionId": ""})", ErrorType_InvalidParameter, ""},
        {"send.getConnection", "{}", ErrorType_InvalidParameterFormat, ""},
        {"send.updateConnectionParamsAsync", R"({"connectionId": "x", "sendRateMin": -1})",
         ErrorType_InvalidParameter, ""},
        {"send.updateConnectionParamsAsync", R"({"connectionId": "x", "sendRate": "fast"})",
         ErrorType_InvalidParameterFormat, ""},
    };
    for (const Case& c : cases) {
        const Reply r = call(c.method, c.parameters);
        ASSERT_TRUE(r.ok) << c.parameters;
        EXPECT_FALSE(r.success) << c.parameters;
        EXPECT_EQ(r.errorType, errorName(c.code)) << c.parameters << ": " << r.message;
        if (!c.message.empty())
            EXPECT_EQ(r.message, c.message);
        else
            EXPECT_EQ(r.message.rfind("Failed to read parameters: ", 0), 0u) << r.message;
    }
    const Reply found = call("send.getConnection", "{\"connectionId\": \"" + known + "\"}");
    EXPECT_TRUE(found.success) << found.text;
    EXPECT_EQ(found.message, "Connection state read.");
    EXPECT_EQ(found.stringAt("connectionId"), known);
}

TEST_F(ConnectionMethods, RateChangesArriveInBytesPerSecondAndShowInKbps) {
    ASSERT_TRUE(call("test.login", "{\"permissions\": 18446744073709551615}").success);
    const std::string id = makeDestination(kLoopback, 9).connection.connectionId;
    // The closing brace is left off on purpose, so that further fields can be appended. Each use
    // below has to add it.
    const std::string byId = "{\"connectionId\": \"" + id + "\"";

    // An update that names a connection and changes nothing is valid, and it still gives a request
    // whose result can be fetched.
    const Reply bare = call("send.updateConnectionParamsAsync", byId + "}");
    EXPECT_EQ(bare.message, "Connection parameters update requested.");
    const Reply bareResult = resultOf(bare);
    EXPECT_TRUE(bareResult.success) << bareResult.text;
    EXPECT_EQ(bareResult.stringAt("connectionId"), id);

    const Reply change = call("send.updateConnectionParamsAsync",
                              byId + ", \"sendRateMin\": 400, \"sendRateMax\": 1600, "
                                     "\"sendRate\": 800, \"rateControlEnabled\": false}");
    // The update is asynchronous, so the result is awaited first. A read sent straight after the
    // request could still show the old rates.
    ASSERT_TRUE(resultOf(change).success);
    const Reply read = call("send.getConnection", byId + "}");
    ASSERT_TRUE(read.success) << read.text;
    const rapidjson::Value& r = *read.ret();
    // The rates come back in the unit they were sent in, so these checks would also pass if the
    // conversion were missing on both the way in and the way out. The look into the engine below
    // closes that gap: 800 * 1000 / 8 = 100,000.
    EXPECT_DOUBLE_EQ(r["sendRate"].GetDouble(), 800.0);
    EXPECT_DOUBLE_EQ(r["sendRateMin"].GetDouble(), 400.0);
    EXPECT_DOUBLE_EQ(r["sendRateMax"].GetDouble(), 1600.0);
    EXPECT_FALSE(r["rateControllerActive"].GetBool());
    // 800 kbit/s inside: 100,000 bytes per second.
    Sender::ConnectionState engine;
    ASSERT_TRUE(server->mgr.mDestinationManager.senderForTest(id)->connectionSnapshot(&engine).success);
    EXPECT_FLOAT_EQ(engine.sendRate, 100000.0f);
}

TEST_F(ConnectionMethods, PingsAreRangeCheckedSaturateAndNeedTheDestination) {
    const std::string mine = makeDestination(kLoopback, 9).info.destinationId;
    User::Ptr stranger = apitest::userWithWord(Permission_Default);
    // A SID made from a different uid turns this user into someone other than the logged-on
    // caller, so the destination below belongs to a stranger.
    stranger->setSid(w4::WinSID::forUid(getuid() + 54321));
    const std::string theirs = makeDestination(kLoopback, 10, stranger).info.destinationId;
    // count is pasted in without quotes, so it reaches the server as a JSON number.
    auto ping = [&](const std::string& id, const std::string& count) {
        return call("send.schedulePingAsync",
                    "{\"destinationId\": \"" + id + "\", \"pingCount\": " + count + "}");
    };

    // Taking a single bit out of the default word ties the refusal to Permission_Ping. The next
    // test.login on the same connection restores it.
    ASSERT_TRUE(call("test.login", "{\"permissions\": " +
                                       std::to_string(Permission_Default & ~Permission_Ping) + "}")
                    .success);
    Reply r = ping(mine, "1");
    EXPECT_EQ(r.errorType, "InsufficientPermissions");
    EXPECT_EQ(r.message, "You don't have enough permission to use this method.");

    ASSERT_TRUE(call("test.login", "{\"permissions\": " + std::to_string(Permission_Default) + "}")
                    .success);
    // 70000 does not fit in 16 bits. It is a number, so the error is InvalidParameter and not the
    // InvalidParameterFormat given for a value of the wrong type.
    r = ping(mine, "70000");
    EXPECT_EQ(r.errorType, "InvalidParameter") << r.text;
    // A destination of someone else is answered as not found, not as forbidden, so the reply does
    // not reveal that it exists.
    r = ping(theirs, "1");
    EXPECT_EQ(r.errorType, "DestinationNotFound") << r.text;
    EXPECT_EQ(r.message, "Could not access destination '" + theirs + "': Destination not found.");

    // Zero is a valid count and is scheduled like any other.
    const Reply none = ping(mine, "0");
    EXPECT_EQ(none.message, "Ping scheduled.");
    EXPECT_TRUE(resultOf(none).success);
    // Two requests of 60000 would make 120000, and a plain 16-bit sum would wrap to 54464. The
    // count has to stop at 65535 instead, which needs at least 5535 of the first 60000 to be still
    // waiting when the second request arrives.
    EXPECT_TRUE(resultOf(ping(mine, "60000")).success);
    const Reply capped = resultOf(ping(mine, "60000"));
    EXPECT_EQ(capped.u64At("pingCount"), 65535u) << capped.text;
}

TEST_F(ConnectionMethods, TestConnectionNeedsALogonAndAVisibleDestination) {
    User::Ptr stranger = apitest::userWithWord(Permission_Default);
    stranger->setSid(w4::WinSID::forUid(getuid() + 54321));
    const std::string theirs = makeDestination(kLoopback, 10, stranger).info.destinationId;
    const std::string parameters = "{\"destinationId\": \"" + theirs + "\"}";

    // The destination exists, but without a logon the refusal comes before the question whether
    // the caller may see it. This method words the refusal differently from the connection methods
    // above.
    Reply r = call("send.testConnection", parameters);
    EXPECT_EQ(r.errorType, "NotAuthenticated");
    EXPECT_EQ(r.message, "User is not authorized.");

    ASSERT_TRUE(call("test.login", "{\"permissions\": " + std::to_string(Permission_Default) + "}")
                    .success);
    std::vector<std::string> audits;
    {
        // The audit log is captured around the second call alone, so the line counted below cannot
        // come from the first one. The records are copied out before the capture ends.
        qvtest::AuditLog audit;
        r = call("send.testConnection", parameters);
        audits = audit.records();
    }
    EXPECT_EQ(r.errorType, "DestinationNotFound");
    EXPECT_EQ(r.message, "Could not access destination '" + theirs + "': Destination not found.");
    // A test that is turned down is audited as well, and exactly once.
    EXPECT_EQ(std::count_if(audits.begin(), audits.end(),
                            [](const std::string& line) {
                                return line.find("test connection") != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(audits);
}

// A free UDP port number on 127.0.0.1.
u16 freeUdpPort() {
    // The address has port 0, which makes the kernel choose a free port, and getsockname then
    // reads the choice back. The socket is closed again so that the engine can bind the number. If
    // bind or getsockname fails, the result is 0.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof addr;
    u16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

class RelayedConnections : public ConnectionMethods {
protected:
    void SetUp() override {
        // Has to come before the base SetUp, which copies the number into the manager's options.
        // The tests need a known real port here to compare sender ports with.
        firstReceivePort = freeUdpPort();
        ConnectionMethods::SetUp();
    }
};

// Through a relay the connection shares the receive port when no sender port is asked for;
// clients before API version 16 mean that by leaving it out, later ones ask for any port.
TEST_F(RelayedConnections, AnOmittedSenderPortFollowsTheApiVersion) {
    ASSERT_TRUE(call("test.login", "{\"permissions\": 18446744073709551615}").success);
    // version is a piece of JSON with its own leading comma, placed at the top level beside
    // "request"; an empty one leaves apiVersion out. The request is written by hand because
    // request() is given just a method and its parameters.
    auto senderPortOf = [&](const std::string& version, u16 destinationPort) {
        const std::string made = client.call(
            "{\"request\": \"send.createDestination\"" + version +
            ", \"parameters\": {\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": " +
            std::to_string(destinationPort) +
            ", \"relayAddress\": \"127.0.0.1\", \"relayPort\": 7}}").stringAt("connectionId");
        const Reply read = call("send.getConnection", "{\"connectionId\": \"" + made + "\"}");
        EXPECT_TRUE(read.success) << read.text;
        EXPECT_EQ(read.stringAt("relayIP"), "127.0.0.1");
        // -2 stands for a record that could not be read. It can be neither a port number nor the
        // -1 used when no sender port is given.
        return read.ret() && read.ret()->IsObject() ? (*read.ret())["senderPort"].GetInt() : -2;
    };
    // A request without apiVersion has to behave like one from before version 16. Versions 15 and
    // 16 then test both sides of the boundary, and the differing destination ports keep the three
    // destinations apart.
    EXPECT_EQ(senderPortOf("", 9), firstReceivePort);
    EXPECT_EQ(senderPortOf(", \"apiVersion\": 15", 10), firstReceivePort);
    EXPECT_NE(senderPortOf(", \"apiVersion\": 16", 11), firstReceivePort);
}

// A TCP listener on 127.0.0.1 that takes one connection, notes that a request came in and
// holds it for holdMs before closing: a destination's server that is slow to answer.
class StallingListener {
public:
    // The socket is bound and listening before the thread starts, so port() is right as soon as
    // the constructor returns, and a client may connect before the thread has reached accept.
    explicit StallingListener(u32 holdMs) {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(kLoopback);
        socklen_t len = sizeof addr;
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(mFd, 4) == 0 &&
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            mPort = ntohs(addr.sin_port);
        mThread = std::thread([this, holdMs] {
            const int peer = ::accept(mFd, nullptr, nullptr);
            if (peer < 0)
                return;
            char buf[4096];
            // Set once the first bytes have arrived, not on accept, so a waiting test knows that
            // the request itself is on its way.
            if (::recv(peer, buf, sizeof buf, 0) > 0)
                requests.store(1);
            // Waits in steps of at most 50 ms so that a close by the peer is noticed during the
            // hold. A recv of 0 means that the peer has closed; further data is read and dropped,
            // and the hold goes on.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
            while (std::chrono::steady_clock::now() < end) {
                pollfd p{peer, POLLIN, 0};
                if (::poll(&p, 1, 50) == 1 && ::recv(peer, buf, sizeof buf, MSG_DONTWAIT) == 0) {
                    peerClosedEarly.store(true);
                    break;
                }
            }
            ::close(peer);
            // Set after the close, both when the hold has run out and when the peer left early;
            // peerClosedEarly tells the two apart. If accept fails, it stays false.
            done.store(true);
        });
    }
    // The shutdown wakes a thread that is still blocked in accept, since otherwise join would hang
    // when no client ever came. A thread in its hold is waited for. The descriptor is closed after
    // the join, so the thread cannot use a number that has since been given to something else.
    ~StallingListener() {
        ::shutdown(mFd, SHUT_RDWR);
        mThread.join();
        ::close(mFd);
    }
    u16 port() const { return mPort; }
    std::atomic<int> requests{0};
    std::atomic<bool> peerClosedEarly{false};
    std::atomic<bool> done{false};

private:
    int mFd = -1;
    u16 mPort = 0;
    std::thread mThread;
};

// Copies the value into a document with its own allocator, so the result does not depend on the
// Reply it came from. A reply without a value gives a null document.
rapidjson::Document parseResult(const Reply& r) {
    rapidjson::Document d;
    if (const rapidjson::Value* ret = r.ret())
        d.CopyFrom(*ret, d.GetAllocator());
    return d;
}

TEST_F(ConnectionMethods, TestConnectionSendsHeartbeatsWhileTheServerIsSlow) {
    // The listener takes the request and closes after 2.5 seconds without a byte of answer. At
    // least one heartbeat has to reach the client within that time.
    StallingListener slow(2500);
    const std::string id = makeDestination(kLoopback, slow.port()).info.destinationId;
    ASSERT_TRUE(call("test.login", "{\"permissions\": " + std::to_string(Permission_Default) + "}")
                    .success);
    const Reply r = call("send.testConnection", "{\"destinationId\": \"" + id + "\"}");
    // Success of the call means that the test was carried out. What it found is in the rows: the
    // connection was made, the server information failed, and the credentials were not reached and
    // remain pending.
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Test Connection.");
    EXPECT_GE(client.heartbeats, 1);
    const rapidjson::Document result = parseResult(r);
    EXPECT_TRUE(result["connectivity"]["sucess"].GetBool());
    EXPECT_FALSE(result["serverInfo"]["sucess"].GetBool());
    EXPECT_STREQ(result["credentials"]["message"].GetString(), "pending");
    EXPECT_EQ(slow.requests.load(), 1);
}

TEST_F(ConnectionMethods, TheTestOutlivesAClientThatLeaves) {
    StallingListener slow(3000);
    const std::string id = makeDestination(kLoopback, slow.port()).info.destinationId;
    apitest::RawClient leaving;
    ASSERT_TRUE(leaving.connect(server->port()));
    ASSERT_TRUE(leaving.call(loginRequest(Permission_Default)).success);
    // Sends without waiting for a reply, since this client is going to leave before there is one.
    ASSERT_TRUE(leaving.sendMessage(request("send.testConnection",
                                            "{\"destinationId\": \"" + id + "\"}")));
    // Makes sure that the test is under way at the remote end before the client leaves. Closing
    // earlier could end things before the outgoing connection exists.
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return slow.requests.load() == 1; }, 5000));
    leaving.close();
    // The API connection ends within about a second; the test's own connection stays until
    // the remote server ends it.
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return slow.done.load(); }, 10000));
    // Had the server dropped its own connection together with the client, the listener would have
    // seen the close during its 3 seconds and set this flag.
    EXPECT_FALSE(slow.peerClosedEarly.load());
    // A call on the fixture's own connection shows that the server still answers after the
    // abandoned test has ended.
    ASSERT_TRUE(call("test.login", "{\"permissions\": 1}").success);
}

// ---- Against a second server, the real binary. ------------------------------------------------

// A free number for both TCP and UDP on `ip`, which the child then binds for both.
u16 freeSharedPort(u32 ip) {
    // The kernel picks a TCP port, and a UDP socket then tries the same number while the TCP
    // socket still holds it. If UDP is taken there, another round gets a new number. After 20
    // failures the result is 0.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(ip);
        socklen_t len = sizeof addr;
        u16 port = 0;
        if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 has to be ruled out first: a bind to it would succeed on some other number and
        // make a failed TCP step look like a free port.
        const bool udpFree =
            port != 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(udp);
        ::close(tcp);
        if (udpFree)
            return port;
    }
    return 0;
}

// Server B: its API on its receive port number, as a destination's address names both.
class RemoteServer {
public:
    // Returns true once the child has logged that it listens on the port it was given. A child
    // that cannot be started at all ends the attempts at once.
    bool start(u32 ip) {
        const std::string host = NetAddress(ip, 0).ipString();
        // The number was released before the child binds it, so something else may take it in
        // between. Each attempt therefore looks for a new port, and a child that did not come up
        // on its own is stopped first.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = freeSharedPort(ip);
            const std::string p = std::to_string(port);
            std::vector<std::string> argv = {qvtest::quorvelleBinary(), "server",
                                             "--persistent-state-dir", state.path(),
                                             "--api-port", p, "--recv-port", p, "--log-level", "4"};
            if (ip != kLoopback)
                argv.insert(argv.end(), {"--api-host", host, "--recv-host", host});
            if (!child.start(argv, log.file("b.log"), {"QV_TEST_SKIP_NETWORK_WAIT=1"}))
                return false;
            if (child.waitForPort("Listening for API connections on " + host + ":", 30) == port)
                return true;
            (void)child.kill(SIGTERM, 10);
        }
        return false;
    }
    std::string logText() const { return qvtest::readFile(log.file("b.log")); }
    // Read from the child's state directory, so it is the certificate of this very server,
    // obtained without going over the connection under test.
    std::string certificate() const { return qvtest::readFile(state.file("api.crt")); }

    // Members are destroyed in reverse order, so child goes before the two directories that it
    // works in. Keep it declared after them.
    qvtest::TempDir state;
    qvtest::TempDir log;
    qvtest::ChildProcess child;
    u16 port = 0;
};

// Builds the JSON by hand. In the certificate the line breaks are turned into a backslash and an
// n, which is enough for PEM text, as it holds no quotes or backslashes. The user name and
// password are pasted in unchanged and must not contain such characters. Without a certificate the
// field is left out.
std::string testParameters(const std::string& destinationId, const std::string& userName,
                           const std::string& password, const std::string& certificate = "") {
    std::string p = "{\"destinationId\": \"" + destinationId + "\", \"userName\": \"" + userName +
                    "\", \"password\": \"" + password + "\"";
    if (!certificate.empty()) {
        std::string escaped;
        for (char c : certificate)
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        p += ", \"serverCertificate\": \"" + escaped + "\"";
    }
    return p + "}";
}

class SecondServer : public ConnectionMethods {
protected:
    void SetUp() override {
        accounts = std::make_unique<qvtest::TestAccounts>(std::vector<std::string>{"alice"},
                                                          std::set<std::string>{});
        // The check comes before the base SetUp, so a skipped test does not start a server at all.
        if (!accounts->available())
            GTEST_SKIP() << "needs root for the test account";
        ConnectionMethods::SetUp();
        ASSERT_TRUE(call("test.login", "{\"permissions\": " + std::to_string(Permission_Default) +
                                           "}")
                        .success);
    }
    std::string alice() const { return accounts->name("alice"); }
    std::string password() const { return qvtest::TestAccounts::password("alice"); }

    std::unique_ptr<qvtest::TestAccounts> accounts;
};

TEST_F(SecondServer, OnLoopbackEveryRowPassesAndThePasswordStaysOutOfTheLogs) {
    RemoteServer b;
    ASSERT_TRUE(b.start(kLoopback));
    // Declared after b, so it is destroyed first, while the log file it may have to print still
    // exists.
    qvtest::PrintFileOnFailure bLog(b.log.file("b.log"));
    const std::string id = makeDestination(kLoopback, b.port).info.destinationId;

    Reply r, wrong;
    std::vector<std::string> audits;
    std::string stdoutText;
    {
        qvtest::AuditLog audit;
        qvtest::LogCapture log(0x7f);
        ::testing::internal::CaptureStdout();
        r = call("send.testConnection", testParameters(id, alice(), password()));
        // The wrong password is the right one with an x at the end. A search for the right one
        // therefore finds either, and one check covers both calls.
        wrong = call("send.testConnection", testParameters(id, alice(), password() + "x"));
        stdoutText = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(log.contains(password()));
        audits = audit.records();
    }
    ASSERT_TRUE(r.success) << r.text;
    const rapidjson::Document result = parseResult(r);
    for (const char* row : {"connectivity", "serverInfo", "credentials"})
        EXPECT_TRUE(result[row]["sucess"].GetBool()) << row << ": " << result[row]["message"].GetString();
    // These rows belong to the result but are not run by this method, so they keep their initial
    // message.
    for (const char* row : {"ping", "upload", "download"})
        EXPECT_STREQ(result[row]["message"].GetString(), "pending") << row;
    EXPECT_EQ(result["credentials"]["message"].GetString(), "Successful login with user: " + alice());
    const rapidjson::Value& who = result["credentials"]["result"];
    ASSERT_TRUE(who.IsObject()) << r.text;
    EXPECT_STREQ(who["superuser"].GetString(), "no");
    // Bit 63 is clear in this word, which agrees with the "no" in the superuser field; bit 62 and
    // the lowest 34 bits are set.
    EXPECT_STREQ(who["permissions"].GetString(), "40000003ffffffff");
    EXPECT_EQ(result["serverInfo"]["result"]["receiver"]["receiverPort"].GetInt(), b.port);

    const rapidjson::Document refused = parseResult(wrong);
    EXPECT_FALSE(refused["credentials"]["sucess"].GetBool());
    EXPECT_EQ(std::string(refused["credentials"]["message"].GetString()).rfind("Failed ", 0), 0u);

    EXPECT_EQ(r.text.find(password()), std::string::npos);
    EXPECT_EQ(stdoutText.find(password()), std::string::npos);
    // The user name has to appear in the captured output. This shows that the capture did record
    // the calls, so that the missing password means something.
    EXPECT_NE(stdoutText.find(alice()), std::string::npos);
    for (const std::string& line : audits)
        EXPECT_EQ(line.find(password()), std::string::npos) << line;
    EXPECT_EQ(b.logText().find(password()), std::string::npos);
}

// On one machine a connection to 127.0.0.2 leaves from 127.0.0.1, which B would serve as a
// plain local peer. In a network namespace of this process's own, 127.0.0.2 gets a route
// with itself as the source, so B sees a remote peer and speaks TLS. Children and threads
// started afterwards share the namespace.
bool enterOwnNetworkWithSecondLoopback() {
    // Nothing switches back afterwards: this thread, and whatever it starts later, stays in the
    // new namespace.
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    // The loopback device of a new namespace starts out down, so it has to be brought up before
    // the route is added and before anything can use 127.0.0.1.
    return qvtest::runProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}).exitCode == 0 &&
           qvtest::runProgram({"/usr/sbin/ip", "route", "add", "local", "127.0.0.2", "dev", "lo",
                               "src", "127.0.0.2", "table", "local"})
                   .exitCode == 0;
}

class SecondServerOverTls : public SecondServer {
protected:
    void SetUp() override {
        if (getuid() != 0 || access("/usr/sbin/ip", X_OK) != 0)
            GTEST_SKIP() << "needs root and ip(8) for a network namespace";
        // Has to run before the base SetUp, so that the server's sockets and threads are created
        // in the new namespace, where B will be too.
        ASSERT_TRUE(enterOwnNetworkWithSecondLoopback());
        SecondServer::SetUp();
    }
};

TEST_F(SecondServerOverTls, OnlyThePinnedCertificateGetsTheCredentials) {
    RemoteServer b;
    ASSERT_TRUE(b.start(kSecondLoopback));
    qvtest::PrintFileOnFailure bLog(b.log.file("b.log"));
    const std::string id = makeDestination(kSecondLoopback, b.port).info.destinationId;
    qvtest::TempDir other;
    ASSERT_EQ(qvtest::runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
                                  "-nodes", "-days", "2", "-subj", "/CN=127.0.0.2", "-keyout",
                                  other.file("o.key"), "-out", other.file("o.crt")})
                  .exitCode,
              0);
    // B audits every logon it is asked for, under the account's name.
    auto logonsOnB = [&] {
        int n = 0;
        std::istringstream lines(b.logText());
        for (std::string line; std::getline(lines, line);)
            n += line.find(alice()) != std::string::npos && line.find(" auth") != std::string::npos;
        return n;
    };

    // Without a pinned certificate the test still connects and reads the server information, but
    // it stops short of sending the password. The row gives the reason, and B's log confirms that
    // no logon was tried.
    const Reply unpinned = call("send.testConnection", testParameters(id, alice(), password()));
    ASSERT_TRUE(unpinned.success) << unpinned.text;
    rapidjson::Document result = parseResult(unpinned);
    EXPECT_TRUE(result["connectivity"]["sucess"].GetBool()) << unpinned.text;
    EXPECT_TRUE(result["serverInfo"]["sucess"].GetBool()) << unpinned.text;
    EXPECT_FALSE(result["credentials"]["sucess"].GetBool());
    EXPECT_STREQ(result["credentials"]["message"].GetString(),
                 "Credentials not sent: the server's certificate was not verified.");
    EXPECT_EQ(logonsOnB(), 0) << b.logText();

    const Reply pinned =
        call("send.testConnection", testParameters(id, alice(), password(), b.certificate()));
    ASSERT_TRUE(pinned.success) << pinned.text;
    result = parseResult(pinned);
    for (const char* row : {"connectivity", "serverInfo", "credentials"})
        EXPECT_TRUE(result[row]["sucess"].GetBool()) << row << ": " << result[row]["message"].GetString();
    // B writes its log in another process and may lag behind the reply, so the count is polled.
    // Waiting for exactly 1 here also gives the last check a settled starting point.
    EXPECT_TRUE(qvtest::eventuallyWithinMs([&] { return logonsOnB() == 1; }, 5000)) << b.logText();

    const Reply wrongPin = call("send.testConnection",
                                testParameters(id, alice(), password(),
                                               qvtest::readFile(other.file("o.crt"))));
    ASSERT_TRUE(wrongPin.success) << wrongPin.text;
    result = parseResult(wrongPin);
    // A wrong pin is stricter than none: the connection itself fails, and the later rows stay
    // pending.
    EXPECT_FALSE(result["connectivity"]["sucess"].GetBool());
    EXPECT_NE(std::string(result["connectivity"]["message"].GetString())
                  .find("Certificate verification failed"),
              std::string::npos)
        << wrongPin.text;
    EXPECT_STREQ(result["serverInfo"]["message"].GetString(), "pending");
    // Still the one logon from the pinned call, so the wrong certificate kept the credentials from
    // reaching B.
    EXPECT_EQ(logonsOnB(), 1);
}

} // namespace
} // namespace vq

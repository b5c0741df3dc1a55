// The receiver methods on a whole server started in-process with two receive ports: the
// idle-port rotation over its three names and several connections, the authorized client
// keys and the only-authorized flag as the receivers report them and as
// "encryption_state.json" keeps them, a server whose receivers have no encryption, the
// transfers a caller may see, the sources, and refused input and permissions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <crypto++/osrng.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apirunningserver.h"
#include "server/net/protocol.h"
#include "server/receiverengine/receiverfinishedtable.h"
#include "server/secure/securekeys.h"
#include "support/logcapture.h"

namespace vq {
namespace {

using apitest::callAsync;
using apitest::jsonText;
using apitest::loginRequest;
using apitest::RawClient;
using apitest::Reply;
using apitest::request;
using apitest::RunningServer;

// Bits are written out as numbers here, so a test keeps sending the same word even if an
// enumerator's value changes; only the wrangler word follows the enumerator.
constexpr u64 kSuperWord = 1ull << 63;
constexpr u64 kSourcesBit = 1ull << 25;
constexpr u64 kTransfersBit = 1ull << 26;
constexpr u64 kWranglerWord = u64(Permission_Wrangler);

// The private half is dropped on return, because the tests only register the public text and never
// open an encrypted connection with it. The check is an EXPECT since gtest's fatal assertions need
// a function that returns void.
std::string newPublicKeyText() {
    CryptoPP::AutoSeededRandomPool rng;
    IdentityPrivateKey key;
    u8 point[kPublicPointSize];
    EXPECT_TRUE(generateKeyPair(key, point, rng));
    std::string text;
    publicKeyText(point, text);
    return text;
}

// A shell command's standard output, without its last line end.
std::string commandOutput(const std::string& command) {
    std::string out;
    // A pipe that cannot be opened gives the empty string, the same as a command that prints
    // nothing. The exit status is not reported either, so callers judge by the text alone.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n = 0;
    // Reads until end of file, so the call blocks until the command has closed its output. Output
    // longer than the buffer is gathered over several rounds.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The strings of array `key` in the reply's return value. A missing return value, a missing key or
// a value that is no array all give an empty list, just as an empty array does. An element of
// another type is kept as a placeholder, so the length and positions still match the answer.
std::vector<std::string> stringList(const Reply& r, const char* key) {
    std::vector<std::string> out;
    const rapidjson::Value* ret = r.ret();
    if (ret && ret->IsObject() && ret->HasMember(key) && (*ret)[key].IsArray())
        for (const auto& v : (*ret)[key].GetArray())
            out.push_back(v.IsString() ? v.GetString() : "<not a string>");
    return out;
}

// Like stringList, for flags: an element counts as true only if it is the JSON literal true, so
// null, numbers and strings come out as false.
std::vector<bool> boolList(const Reply& r, const char* key) {
    std::vector<bool> out;
    const rapidjson::Value* ret = r.ret();
    if (ret && ret->IsObject() && ret->HasMember(key) && (*ret)[key].IsArray())
        for (const auto& v : (*ret)[key].GetArray())
            out.push_back(v.IsTrue());
    return out;
}

// gtest builds a new fixture for each test, so every test starts with its own server, state
// directory and connection, and no key or flag carries over.
class ReceiverMethods : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running. The count of two matters
        // because the expected lists below hold one element per receiver.
        ASSERT_TRUE(server.start());
        ASSERT_EQ(server.mgr.mReceivers.size(), 2u);
        ASSERT_TRUE(client.connect(server.apiPort()));
    }
    // A failed ASSERT in here leaves only this helper; the calling test goes on and fails at its
    // next check. It may be called again on the same connection to change the permission word.
    void login(RawClient& c, u64 word) {
        const Reply r = c.call(loginRequest(word));
        ASSERT_TRUE(r.success) << r.text;
    }
    // jq's answer on the saved encryption state once it equals `expected`, else its last one.
    std::string savedStateOnce(const std::string& filter, const std::string& expected) {
        // The filter stands between single quotes in the shell command, so it must not contain
        // one. Option -c puts an array on one line, such as ["k"], which lets it be compared as
        // plain text. Error output is dropped because the file may not exist yet while polling.
        const std::string command = "jq -c '" + filter + "' " + server.stateDir.path() +
                                    "/encryption_state.json 2>/dev/null";
        // The file is polled for up to ten seconds instead of being read once, as the save need
        // not be finished when the reply arrives. On a timeout the last text is returned, so the
        // caller's EXPECT_EQ shows what the file really held.
        std::string last;
        (void)qvtest::eventuallyWithinMs(
            [&] { return (last = commandOutput(command)) == expected; }, 10000);
        return last;
    }

    // Members are destroyed in reverse order: the client closes first, then the server goes down,
    // and the log capture outlives both.
    qvtest::LogCapture log;
    RunningServer server;
    RawClient client;
};

TEST_F(ReceiverMethods, IdlePortsRotateOverTheNamesAndConnections) {
    const u16 first = server.receivePort(0);
    const u16 second = server.receivePort(1);
    ASSERT_NE(first, second);
    RawClient other;  // never authenticates: the idle-port methods answer anyone
    ASSERT_TRUE(other.connect(server.apiPort()));
    struct Call {
        RawClient* client;
        const char* method;
    };
    // Neighbouring calls differ in name, in connection or in both. A rotation kept per connection
    // or per method would already fail at the second call, which would then get the first port
    // again.
    const std::vector<Call> calls = {
        {&client, "getIdleReceiverPort"},     {&other, "getIdleReceiverPortAsync"},
        {&other, "recv.getIdlePortAsync"},    {&client, "recv.getIdlePortAsync"},
        {&other, "getIdleReceiverPort"},      {&client, "getIdleReceiverPortAsync"},
        {&client, "getIdleReceiverPort"},
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].method);
        Reply immediate;
        // The plain method carries the port in its only reply. The two asynchronous names answer
        // twice: `immediate` takes the acknowledgement and `r` the final result with the port.
        const Reply r = std::string(calls[i].method) == "getIdleReceiverPort"
                            ? calls[i].client->call(request(calls[i].method))
                            : callAsync(*calls[i].client, calls[i].method, "{}", &immediate);
        ASSERT_TRUE(r.success) << r.text;
        if (std::string(calls[i].method) == "getIdleReceiverPort")
            EXPECT_EQ(r.message, "Idle receiver port provided.");
        else
            EXPECT_EQ(immediate.message, "Idle receiver port requested.");
        // One turn is shared by all calls, so even positions get the first port and odd ones the
        // second: call 2 from `other` gets `first`, and call 3, the same method from `client`,
        // gets `second`.
        EXPECT_EQ(r.u64At("idle_recv_port"), i % 2 == 0 ? first : second) << i;
    }
}

TEST_F(ReceiverMethods, AuthorizedClientIsListedPerReceiverAndSaved) {
    login(client, kSuperWord);
    const std::string key = newPublicKeyText();
    const std::string keyParam = "{\"clientPublicKey\": " + jsonText(key) + "}";

    Reply immediate;
    Reply r = callAsync(client, "recv.addAuthorizedClientAsync", keyParam, &immediate);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(immediate.message, "Add authorized client requested.");
    // The answer has one entry for each receiver that took the key, so a single key shows up twice
    // with two ports, while the saved state below holds it once.
    EXPECT_EQ(stringList(r, "clientPublicKey"), (std::vector<std::string>{key, key}));
    EXPECT_EQ(savedStateOnce(".authorizedClients", "[" + jsonText(key) + "]"),
              "[" + jsonText(key) + "]");

    // Once more: the stored set stays one key, every receiver lists it again.
    r = callAsync(client, "recv.addAuthorizedClientAsync", keyParam);
    EXPECT_EQ(stringList(r, "clientPublicKey"), (std::vector<std::string>{key, key}));
    {
        // The server's threads are still running, so the set may only be read under its mutex.
        w4::MutexLock lock(server.mgr.mEncryptionStateMutex);
        EXPECT_EQ(server.mgr.mAuthorizedClients, std::set<std::string>{key});
    }

    r = callAsync(client, "recv.removeAuthorizedClientAsync", keyParam, &immediate);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(immediate.message, "Remove authorized client requested.");
    EXPECT_EQ(stringList(r, "clientPublicKey"), (std::vector<std::string>{key, key}));
    // The file held the key before, so this text can only appear once the removal has been saved.
    EXPECT_EQ(savedStateOnce(".authorizedClients", "[]"), "[]");
}

TEST_F(ReceiverMethods, OnlyAuthorizedClientsIsSetOnEveryReceiverAndSaved) {
    login(client, kSuperWord);
    Reply immediate;
    Reply r = callAsync(client, "recv.allowOnlyAuthorizedClientsAsync",
                        "{\"onlyAuthorizedClientsAllowed\": true}", &immediate);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(immediate.message, "Only authorized connections change requested.");
    EXPECT_EQ(boolList(r, "onlyAuthorizedClientsAllowed"), (std::vector<bool>{true, true}));
    // Seeing true on disk first gives the later check its force: the false expected at the end
    // then needs a second save and cannot be the starting value.
    EXPECT_EQ(savedStateOnce(".onlyAuthorizedClientsAllowed", "true"), "true");

    r = callAsync(client, "recv.allowOnlyAuthorizedClientsAsync",
                  "{\"onlyAuthorizedClientsAllowed\": false}");
    EXPECT_EQ(boolList(r, "onlyAuthorizedClientsAllowed"), (std::vector<bool>{false, false}));
    EXPECT_EQ(savedStateOnce(".onlyAuthorizedClientsAllowed", "false"), "false");
}

// Receivers without encryption refuse every key operation: each is logged with its port and
// skipped, the request completes, and the only-authorized answer keeps one element per port.
TEST(ReceiverMethodsUnencrypted, RefusingReceiversAreLoggedAndCountedAsNotOnlyAuthorized) {
    qvtest::LogCapture log;
    RunningServer server;
    // Must be set before start(), which brings the receivers up with this configuration.
    server.receiverConfig.encryptionEnabled = false;
    ASSERT_TRUE(server.start());
    RawClient client;
    ASSERT_TRUE(client.connect(server.apiPort()));
    ASSERT_TRUE(client.call(loginRequest(kSuperWord)).success);

    Reply r = callAsync(client, "recv.allowOnlyAuthorizedClientsAsync",
                        "{\"onlyAuthorizedClientsAllowed\": true}");
    ASSERT_TRUE(r.success) << r.text;
    // The request as a whole succeeds although both receivers refuse; the refusal shows only as
    // false at each port's position.
    EXPECT_EQ(boolList(r, "onlyAuthorizedClientsAllowed"), (std::vector<bool>{false, false}));

    r = callAsync(client, "recv.addAuthorizedClientAsync",
                  "{\"clientPublicKey\": " + jsonText(newPublicKeyText()) + "}");
    ASSERT_TRUE(r.success) << r.text;
    // Unlike the flag list, the key list gets no entry for a refusing receiver, so two refusals
    // leave it empty.
    EXPECT_EQ(stringList(r, "clientPublicKey"), std::vector<std::string>{});
    {
        w4::MutexLock lock(server.mgr.mEncryptionStateMutex);
        // When every receiver refuses, the manager's own state must stay as it was, or it would
        // claim a key and a flag that no receiver applies.
        EXPECT_TRUE(server.mgr.mAuthorizedClients.empty());
        EXPECT_FALSE(server.mgr.mOnlyAuthorizedClientsAllowed);
    }
    for (size_t i = 0; i < 2; ++i) {
        // The space after the number is part of the searched text: without it, port 5000 would
        // also match a line about port 50001. The rest must match the server's log wording to the
        // letter.
        const std::string port = std::to_string(server.receivePort(i));
        EXPECT_TRUE(log.contains("Failed to enabled Allow Only Authorized Clients to the Receiver "
                                 "receiving at Port -> " + port + " "));
        EXPECT_TRUE(log.contains(
            "Failed to Add authorized client to the Receiver receiving at Port -> " + port + " "));
    }
}

// A datagram with a header of the current version makes its sender a source of the port.
u16 sendHeaderFromNewSocket(u16 toPort, std::vector<int>* keep) {
    // Returns the sender's port in host byte order, or 0 if a step fails; 0 can stand for failure
    // because a bound socket never has that port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one and getsockname reads it back into the same
    // structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return 0;
    // The socket stays open and passes to the caller, who closes it. While it is open its port is
    // taken, so a second call gets a different one.
    keep->push_back(fd);
    const u16 from = ntohs(addr.sin_port);
    // The first byte is the version and the remaining bytes are zero.
    u8 header[PacketHeaderSize] = {ProtocolVersion};
    // The address is reused as the destination, so the sender's own port has to be read out before
    // this line overwrites it.
    addr.sin_port = htons(toPort);
    if (::sendto(fd, header, sizeof header, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
        static_cast<ssize_t>(sizeof header))
        return 0;
    return from;
}

// Sources of every port, the first receiver's first, each record with its keys in order.
TEST(ReceiverMethodsUnencrypted, SourcesOfEveryReceiverInReceiverOrder) {
    qvtest::LogCapture log;
    RunningServer server;
    server.receiverConfig.encryptionEnabled = false;
    ASSERT_TRUE(server.start());
    RawClient client;
    ASSERT_TRUE(client.connect(server.apiPort()));
    ASSERT_TRUE(client.call(loginRequest(kSourcesBit)).success);

    std::vector<int> sockets;
    // The second receiver is contacted first, and each wait makes sure its source is counted
    // before going on. Arrival order is thus the reverse of receiver order, and an answer sorted
    // by arrival would fail below.
    const u16 second = sendHeaderFromNewSocket(server.receivePort(1), &sockets);
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] { return server.mgr.mReceivers[1]->sourceCount() == 1; }, 10000));
    const u16 first = sendHeaderFromNewSocket(server.receivePort(0), &sockets);
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] { return server.mgr.mReceivers[0]->sourceCount() == 1; }, 10000));
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);

    const Reply r = callAsync(client, "recv.getSourcesAsync");
    for (int fd : sockets)
        ::close(fd);
    ASSERT_TRUE(r.success) << r.text;
    const rapidjson::Value& list = (*r.ret())["sources"];
    ASSERT_TRUE(list.IsArray() && list.Size() == 2) << r.text;
    // rapidjson keeps members in the order they were written, so comparing the names as a vector
    // checks their order as well as their presence.
    const std::vector<std::string> keys = {
        "sourceIP", "sourcePort", "activeTransferCount", "inactiveTransferCount",
        "errorTransferCount", "completeTransferCount", "aveRecvRate", "aveRecvRateWindow",
        "encryptionEnabled", "encryptedConnectionState", "destinationPublicKey"};
    const u16 ports[] = {first, second};
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const rapidjson::Value& source = list[i];
        std::vector<std::string> seen;
        for (auto it = source.MemberBegin(); it != source.MemberEnd(); ++it)
            seen.push_back(it->name.GetString());
        EXPECT_EQ(seen, keys);
        EXPECT_STREQ(source["sourceIP"].GetString(), "127.0.0.1");
        // Entry 0 must carry `first`, although that datagram was sent last.
        EXPECT_EQ(source["sourcePort"].GetUint(), ports[i]);
        EXPECT_EQ(source["aveRecvRateWindow"].GetDouble(), 2500.0);
        EXPECT_FALSE(source["encryptionEnabled"].GetBool());
        EXPECT_STREQ(source["encryptedConnectionState"].GetString(), "disconnected");
        // The key is still present without encryption, with null as its value; the comparison of
        // names above would fail if it were left out.
        EXPECT_TRUE(source["destinationPublicKey"].IsNull());
    }
}

TEST_F(ReceiverMethods, AnotherAccountsTransfersShowOnlyToWranglers) {
    const std::string ownSid = apitest::userWithWord(0)->getSid().toString();
    ASSERT_FALSE(ownSid.empty());
    const std::shared_ptr<ReceiverFinishedTable> table = server.mgr.mReceivers[0]->finishedTable();
    ASSERT_TRUE(table);
    // The table is shared by both ports; each record must show exactly once.
    ASSERT_EQ(table, server.mgr.mReceivers[1]->finishedTable());
    // Finished transfers are put straight into the table, so no data has to be sent. One belongs
    // to the account the tests log in with, the other to a made-up one.
    const struct {
        const char* id;
        std::string userId;
    } records[] = {{"0123456789abcdef0123456789abcd01", ownSid},
                   {"0123456789abcdef0123456789abcd02", "S-1-5-21-1-2-3-4242"}};
    for (const auto& record : records) {
        ReceiverTransfer::TransferInfo info;
        info.transferId = record.id;
        info.sourceAddr = "127.0.0.1";
        info.userId = record.userId;
        info.receivingUser = record.userId;
        info.startTime = 1;
        info.endTime = 2;
        ASSERT_TRUE(table->add(info));
    }

    const struct {
        u64 word;
        std::vector<std::string> seen;
    } cases[] = {
        {kTransfersBit, {records[0].id}},
        {kTransfersBit | kWranglerWord, {records[0].id, records[1].id}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // Both cases use the same connection, so the second login has to replace the first word
        // for the other account's record to appear.
        login(client, c.word);
        // The limit on what a caller sees must hold in both forms of the answer, and the `info`
        // member may appear only when it was asked for.
        for (bool withInfo : {false, true}) {
            Reply immediate;
            const Reply r = callAsync(client, "recv.getTransfersAsync",
                                      withInfo ? "{\"getTransferInfo\": true}" : "{}", &immediate);
            ASSERT_TRUE(r.success) << r.text;
            EXPECT_EQ(immediate.message, "Transfers requested.");
            const rapidjson::Value& list = (*r.ret())["transfers"];
            ASSERT_TRUE(list.IsArray()) << r.text;
            std::vector<std::string> ids;
            for (const auto& t : list.GetArray()) {
                ids.push_back(t["transferId"].GetString());
                EXPECT_EQ(t.HasMember("info"), withInfo) << r.text;
            }
            // Sorting makes the check independent of the answer's order; the expected lists are
            // already ascending. Duplicates still fail: if both ports reported the shared table,
            // the first case would give the id ending in 01 twice.
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, c.seen) << r.text;
        }
    }
}

TEST_F(ReceiverMethods, SourcesOfIdleReceiversAreEmpty) {
    login(client, kSourcesBit);
    Reply immediate;
    const Reply r = callAsync(client, "recv.getSourcesAsync", "{}", &immediate);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(immediate.message, "Sources requested.");
    // Idle receivers must still answer with an array; a missing member fails here and does not
    // pass as empty.
    ASSERT_TRUE(r.ret() && (*r.ret())["sources"].IsArray()) << r.text;
    EXPECT_EQ((*r.ret())["sources"].Size(), 0u);
}

// Every refusal comes before a request id is issued, and the connection goes on serving.
TEST_F(ReceiverMethods, RefusalsKeepTheConnection) {
    // The two single-bit rows swap the bits of sources and transfers, so holding one does not open
    // the other. The row with both bits and the wrangler word shows that together they still do
    // not amount to superuser.
    const struct {
        u64 word;  // ~0: not authenticated
        const char* method;
        const char* parameters;
        const char* errorType;
        const char* message;  // "": not checked
    } cases[] = {
        {~0ull, "recv.getSourcesAsync", "{}", "NotAuthenticated", ""},
        {~0ull, "recv.addAuthorizedClientAsync", "{\"clientPublicKey\": \"k\"}",
         "NotAuthenticated", ""},
        {kTransfersBit, "recv.getSourcesAsync", "{}", "InsufficientPermissions", ""},
        {kSourcesBit, "recv.getTransfersAsync", "{}", "InsufficientPermissions", ""},
        {kSourcesBit | kTransfersBit | kWranglerWord, "recv.allowOnlyAuthorizedClientsAsync",
         "{\"onlyAuthorizedClientsAllowed\": true}", "InsufficientPermissions",
         "You must have super user permission to use this method."},
        {kSuperWord, "recv.addAuthorizedClientAsync", "{\"clientPublicKey\": \"\"}",
         "InvalidParameter", ""},
        {kSuperWord, "recv.removeAuthorizedClientAsync", "{\"clientPublicKey\": \"\"}",
         "InvalidParameter", ""},
        {kSuperWord, "recv.addAuthorizedClientAsync", "{}", "InvalidParameterFormat", ""},
        {kSuperWord, "recv.removeAuthorizedClientAsync", "{\"clientPublicKey\": 5}",
         "InvalidParameterFormat", ""},
        {kSuperWord, "recv.allowOnlyAuthorizedClientsAsync", "{}", "InvalidParameterFormat", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.parameters);
        // Each case gets its own connection, so a login from an earlier row cannot turn a
        // NotAuthenticated case into another error.
        RawClient fresh;
        ASSERT_TRUE(fresh.connect(server.apiPort()));
        if (c.word != ~0ull)
            login(fresh, c.word);
        const Reply r = fresh.call(request(c.method, c.parameters));
        // `ok` says that an answer came at all, `success` that the request was accepted; a refusal
        // needs the first without the second.
        ASSERT_TRUE(r.ok);
        EXPECT_FALSE(r.success) << r.text;
        EXPECT_EQ(r.errorType, c.errorType) << r.text;
        // u64At yields ~0 when the reply carries no request id, which is how a refusal differs
        // from a queued request.
        EXPECT_EQ(r.u64At("requestId"), ~0ull) << r.text;
        if (*c.message) {
            EXPECT_EQ(r.message, c.message);
        }
        // This method needs no login, so it can probe the same connection after the
        // unauthenticated rows too.
        EXPECT_TRUE(fresh.call(request("getIdleReceiverPort")).success);
    }
}

} // namespace
} // namespace vq

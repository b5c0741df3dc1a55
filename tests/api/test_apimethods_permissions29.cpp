// Who may call what, across the receiver, discovery, sync-folder and file-system methods of a
// whole server started in-process with two receive ports: one table of every method against
// nine callers (unauthenticated, each file bit alone, the method's own bits alone, every bit
// but the method's own, the default word, the superuser bit alone), each cell the answer's
// error type and message. A granted asynchronous call must also finish with the row's result,
// and a row that changes something shows the change exactly in its granted cells: a refusal
// must come before the work, not after it.
#include <unistd.h>

#include <crypto++/osrng.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "apirunningserver.h"
#include "server/secure/securekeys.h"
#include "support/logcapture.h"

namespace vq {
namespace {

using apitest::loginRequest;
using apitest::RawClient;
using apitest::replaced;
using apitest::Reply;
using apitest::request;
using apitest::RunningServer;
using apitest::UdpPeer;

constexpr u64 kSuperBit = u64(Permission_Superuser);
constexpr u64 kEveryBitButSuper = ~kSuperBit;

struct Cell {
    u32 code;
    std::string message;
};
const Cell kNotAuthed{ErrorType_NotAuthenticated, "You have not authenticated yet."};
const Cell kLacking{ErrorType_InsufficientPermissions,
                    "You don't have enough permission to use this method."};
const Cell kNotSuper{ErrorType_InsufficientPermissions,
                     "You must have super user permission to use this method."};
Cell ok(const std::string& message = std::string()) { return {ErrorType_Success, message}; }

// Columns of the table, in this order.
enum Caller { Anonymous, Create, Read, Move, Delete, OwnBits, AllButOwn, DefaultWord, SuperBit,
              kCallers };
const char* const kCallerNames[kCallers] = {
    "unauthenticated", "0x1 alone",       "0x2 alone",    "0x8 alone",      "0x10 alone",
    "own bits alone",  "all but own bits", "default word", "bit 63 alone"};

// Cell patterns, one letter per column: G granted, N not authenticated, L lacking a bit,
// S not a superuser.
constexpr const char* kOpen = "GGGGGGGGG";
constexpr const char* kCreateBit = "NGLLLGLGG";
constexpr const char* kReadBit = "NLGLLGLGG";
constexpr const char* kMoveBit = "NLLGLGLGG";
constexpr const char* kDeleteBit = "NLLLGGLGG";
constexpr const char* kOtherBit = "NLLLLGLGG";
constexpr const char* kSuperOnly = "NSSSSGSSG";

// Something a row changes, read before and after each cell; empty for rows that only read.
// `prepare` runs first and sets up what a granted call changes.
struct Effect {
    std::function<void(int column)> prepare;
    std::function<long(int column)> measure;
};

// Parameters may name "$W" (a working directory of the process account), "$C" (the column's
// number, so that each cell works on objects of its own) and "$K" (the column's client key).
struct Row {
    const char* method;
    std::string parameters;
    u64 ownBits;           // 0 for the open rows, bit 63 for the superuser-only ones
    const char* pattern;
    Cell granted;
    bool async;
    Cell result;           // of a granted asynchronous call, through getRequestResult
    Effect effect;
};

std::string newPublicKeyText() {
    CryptoPP::AutoSeededRandomPool rng;
    IdentityPrivateKey key;
    u8 point[kPublicPointSize];
    EXPECT_TRUE(generateKeyPair(key, point, rng));
    std::string text;
    publicKeyText(point, text);
    return text;
}

class PermissionTable29 : public ::testing::Test {
protected:
    void SetUp() override {
        work = boost::filesystem::canonical(dir.path()).string();
        for (int c = 0; c < kCallers; ++c) {
            qvtest::writeFile(work + "/rm" + std::to_string(c), "r");
            qvtest::writeFile(work + "/mv" + std::to_string(c), "m");
            keys.push_back(newPublicKeyText());
        }
        boost::filesystem::create_directory(work + "/folder");
        ASSERT_TRUE(server.start());
        ASSERT_EQ(server.mgr.mReceivers.size(), 2u);
        ASSERT_TRUE(admin.connect(server.apiPort()));
        ASSERT_TRUE(admin.call(loginRequest(kSuperBit)).success);
        // The pairing that validate and update find; unregister's are added per cell.
        ASSERT_TRUE(adminCall("registerSyncFolder", pairing("/r/kept", true)).success);
    }

    // The parameters of a pairing of the working folder with `remote`.
    std::string pairing(const std::string& remote, bool registration = false) const {
        return "{\"localPath\": \"" + work +
               "/folder\", \"remoteUid\": \"srv-1\", \"remoteUserId\": \"S-1-5-21-9\", "
               "\"remotePath\": \"" +
               remote + "\"" +
               (registration
                    ? ", \"remoteUser\": \"ann\", \"description\": \"d\", \"expiryTime\": 0"
                    : "") +
               "}";
    }
    Reply adminCall(const std::string& method, const std::string& parameters) {
        Reply first = admin.call(request(method, parameters));
        if (!first.success || first.u64At("requestId") == ~0ull)
            return first;
        return result(admin, first.u64At("requestId"));
    }
    static Reply result(RawClient& client, u64 id) {
        return client.call(
            request("getRequestResult", "{\"requestId\": " + std::to_string(id) + "}"));
    }
    // Pairs of every watch folder and the sync folders: a folder may hold several pairs.
    long syncPairs() const {
        long pairs = 0;
        for (const auto& [user, folders] : server.mgr.mSyncFolderManager.folders())
            for (const auto& [path, entry] : folders)
                pairs += entry.type == SyncFolderEntry::Type_Sync
                             ? 1
                             : static_cast<long>(entry.watchFolders.size());
        return pairs;
    }
    long authorizedClients() {
        w4::MutexLock lock(server.mgr.mEncryptionStateMutex);
        return static_cast<long>(server.mgr.mAuthorizedClients.size());
    }
    long onlyAuthorized() {
        w4::MutexLock lock(server.mgr.mEncryptionStateMutex);
        return server.mgr.mOnlyAuthorizedClientsAllowed;
    }
    long nextIdlePort() {
        w4::MutexLock lock(server.mgr.mIdlePortsMutex);
        return server.mgr.mIdlePorts.front();
    }
    long exists(const std::string& name) const {
        return boost::filesystem::exists(boost::filesystem::symlink_status(work + "/" + name));
    }

    static u64 wordOf(Caller who, const Row& row) {
        switch (who) {
        case Create: return u64(Permission_FileCreate);
        case Read: return u64(Permission_FileRead);
        case Move: return u64(Permission_FileMove);
        case Delete: return u64(Permission_FileDelete);
        case OwnBits: return row.ownBits;
        case AllButOwn: return kEveryBitButSuper & ~row.ownBits;
        case DefaultWord: return u64(Permission_Default);
        default: return kSuperBit;
        }
    }
    static const Cell& expected(const Row& row, Caller who) {
        switch (row.pattern[who]) {
        case 'G': return row.granted;
        case 'N': return kNotAuthed;
        case 'L': return kLacking;
        default: return kNotSuper;
        }
    }

    qvtest::LogCapture log;
    qvtest::TempDir dir;
    std::string work;
    std::vector<std::string> keys;  // one client key per column
    UdpPeer sink;
    RunningServer server;
    RawClient admin;
};

TEST_F(PermissionTable29, EveryCallerAgainstEveryMethod) {
    const auto file = [this](const char* prefix) {
        return Effect{nullptr,
                      [this, prefix](int c) { return exists(prefix + std::to_string(c)); }};
    };
    const Effect syncCount{nullptr, [this](int) { return syncPairs(); }};
    const Effect idlePort{nullptr, [this](int) { return nextIdlePort(); }};
    const Effect clientCount{nullptr, [this](int) { return authorizedClients(); }};
    const Effect removable{[this](int c) {
                               ASSERT_TRUE(adminCall("recv.addAuthorizedClientAsync",
                                                     "{\"clientPublicKey\": \"" + keys[c] + "\"}")
                                               .success);
                           },
                           [this](int) { return authorizedClients(); }};
    const Effect onlyFlag{[this](int) {
                              ASSERT_TRUE(adminCall("recv.allowOnlyAuthorizedClientsAsync",
                                                    "{\"onlyAuthorizedClientsAllowed\": true}")
                                              .success);
                          },
                          [this](int) { return onlyAuthorized(); }};
    // A datagram may still be on its way when the result is in.
    const Effect packets{nullptr, [this](int) { return sink.count(100); }};
    const Effect unregistrable{[this](int c) {
                                   ASSERT_TRUE(adminCall("registerSyncFolder",
                                                         pairing("/r/u" + std::to_string(c), true))
                                                   .success);
                               },
                               [this](int) { return syncPairs(); }};
    const Effect resettable{[this](int c) {
                                ASSERT_TRUE(adminCall("registerSyncFolder",
                                                      pairing("/r/z" + std::to_string(c), true))
                                                .success);
                            },
                            [this](int) { return syncPairs(); }};
    const Effect none{};

    const u64 createBit = u64(Permission_FileCreate), readBit = u64(Permission_FileRead),
              moveBit = u64(Permission_FileMove), deleteBit = u64(Permission_FileDelete);
    const Cell noDiscoverId{ErrorType_OperationFailed,
                            "Discover id not received within 0.00 seconds"};
    const std::string sendParams = "{\"destinationAddress\": \"127.0.0.1\", \"destinationPort\": " +
                                   std::to_string(sink.port()) + ", \"discoverId\": 77}";
    const std::string keyParam = "{\"clientPublicKey\": \"$K\"}";

    const std::vector<Row> rows = {
        {"getIdleReceiverPort", "{}", 0, kOpen, ok("Idle receiver port provided."), false, ok(),
         idlePort},
        {"getIdleReceiverPortAsync", "{}", 0, kOpen, ok("Idle receiver port requested."), true,
         ok(), idlePort},
        {"recv.getIdlePortAsync", "{}", 0, kOpen, ok("Idle receiver port requested."), true, ok(),
         idlePort},
        {"lsAsync", "{\"path\": \"$W\"}", readBit, kReadBit, ok("File system listing requested."),
         true, ok(), none},
        {"lsListAsync", "{\"pathList\": [\"$W\"]}", readBit, kReadBit,
         ok("File system batch listing requested."), true, ok(), none},
        {"lsRootsAsync", "{}", readBit, kReadBit, ok("File system listing requested."), true, ok(),
         none},
        {"duAsync", "{\"path\": \"$W\"}", readBit, kReadBit, ok("Disk usage requested."), true,
         ok(), none},
        {"mkdirAsync", "{\"path\": \"$W/made$C\"}", createBit, kCreateBit,
         ok("Make directory requested."), true, ok(), file("made")},
        {"mkFileAsync", "{\"path\": \"$W/file$C\", \"size\": 16}", createBit, kCreateBit,
         ok("Make file requested."), true, ok(), file("file")},
        {"mvAsync", "{\"path\": \"$W/mv$C\", \"newPath\": \"$W/moved$C\"}", moveBit, kMoveBit,
         ok("Move path requested."), true, ok(), file("moved")},
        {"rmAsync", "{\"path\": \"$W/rm$C\"}", deleteBit, kDeleteBit, ok("Remove path requested."),
         true, ok(), file("rm")},
        {"recv.getSourcesAsync", "{}", u64(Permission_ReceiverSources), kOtherBit,
         ok("Sources requested."), true, ok(), none},
        {"recv.getTransfersAsync", "{\"getTransferInfo\": true}",
         u64(Permission_ReceiverTransfers), kOtherBit, ok("Transfers requested."), true, ok(),
         none},
        {"sendDiscoverPacketAsync", sendParams, u64(Permission_Discovery), kOtherBit,
         ok("Sending discover packet requested."), true, ok(), packets},
        {"recvDiscoverPacketAsync", "{\"timeoutSeconds\": 0}", u64(Permission_Discovery),
         kOtherBit, ok("Wait for discover packet requested."), true, noDiscoverId, none},
        {"registerSyncFolder", pairing("/r/n$C", true), u64(Permission_SyncFolderRegister),
         kOtherBit, ok(), false, ok(), syncCount},
        {"validateSyncFolder", pairing("/r/kept"), u64(Permission_SyncFolderValidate), kOtherBit,
         ok(), false, ok(), none},
        {"updateSyncFolder",
         replaced(pairing("/r/kept"), "}", ", \"newDescription\": \"e$C\"}"),
         u64(Permission_SyncFolderUpdate), kOtherBit, ok(), false, ok(), none},
        {"unregisterSyncFolder", pairing("/r/u$C"), u64(Permission_SyncFolderUnregister),
         kOtherBit, ok(), false, ok(), unregistrable},
        {"recv.addAuthorizedClientAsync", keyParam, kSuperBit, kSuperOnly,
         ok("Add authorized client requested."), true, ok(), clientCount},
        {"recv.removeAuthorizedClientAsync", keyParam, kSuperBit, kSuperOnly,
         ok("Remove authorized client requested."), true, ok(), removable},
        {"recv.allowOnlyAuthorizedClientsAsync", "{\"onlyAuthorizedClientsAllowed\": false}",
         kSuperBit, kSuperOnly, ok("Only authorized connections change requested."), true, ok(),
         onlyFlag},
        {"resetSyncFolder", "{}", kSuperBit, kSuperOnly, ok(), false, ok(), resettable},
    };

    for (const Row& row : rows) {
        for (int who = 0; who < kCallers; ++who) {
            SCOPED_TRACE(std::string(row.method) + " / " + kCallerNames[who]);
            const Caller caller = static_cast<Caller>(who);
            const Cell& want = expected(row, caller);
            const bool granted = row.pattern[who] == 'G';
            if (row.effect.prepare)
                row.effect.prepare(who);
            const long before = row.effect.measure ? row.effect.measure(who) : 0;

            RawClient c;
            ASSERT_TRUE(c.connect(server.apiPort()));
            if (caller != Anonymous) {
                ASSERT_TRUE(c.call(loginRequest(wordOf(caller, row))).success);
            }
            std::string p = replaced(row.parameters, "$W", work);
            p = replaced(p, "$C", std::to_string(who));
            p = replaced(p, "$K", keys[who]);
            const Reply answer = c.call(request(row.method, p));
            ASSERT_TRUE(answer.ok) << "no answer";
            EXPECT_EQ(answer.errorType, errorTypeName(want.code)) << answer.text.substr(0, 400);
            EXPECT_EQ(answer.message, want.message);
            EXPECT_EQ(answer.u64At("requestId") != ~0ull, granted && row.async);
            if (granted && row.async && answer.success) {
                const Reply done = result(c, answer.u64At("requestId"));
                ASSERT_TRUE(done.ok) << "no result";
                EXPECT_EQ(done.errorType, errorTypeName(row.result.code))
                    << done.text.substr(0, 400);
                EXPECT_EQ(done.message, row.result.message);
            }
            if (!granted) {
                // One connection's requests run in order: once this one is done, whatever the
                // refused call might have queued has run too.
                const Reply queued = c.call(request("getIdleReceiverPortAsync"));
                ASSERT_TRUE(result(c, queued.u64At("requestId")).success);
            }
            if (row.effect.measure) {
                const long after = row.effect.measure(who);
                EXPECT_EQ(after != before, granted) << "before " << before << ", after " << after;
            }
        }
    }
    // One datagram for each granted send, none for the refused ones.
    EXPECT_EQ(sink.count(300), 3);
}

} // namespace
} // namespace vq

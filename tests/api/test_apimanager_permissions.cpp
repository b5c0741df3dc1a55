// The method table, the permission check over every row of it, and how unserved and
// deprecated names are answered by a real API manager.
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apimanagertest.h"
#include "arch/log.h"
#include "arch/logwriter.h"
#include "support/auditlog.h"

namespace vq {
namespace {

using apitest::request;

// The methods that make no permission check at all.
const std::set<std::string> kNoCheck = {
    "authAsync",          "getServerInfo",       "getThirdPartyLicenses",
    "getRequestStatus",   "getRequestResult",    "getIdleReceiverPortAsync",
    "getIdleReceiverPort", "recv.getIdlePortAsync", "send.testConnection",
};
// Their mask is that of the object they touch, so they have no row of their own.
const std::set<std::string> kMaskByObject = {"send.updateObjectUserData",
                                             "send.deleteObjectUserData"};

TEST(APIManagerMethodTable, NamesKindsAndPermissionRows) {
    const auto& table = APIManager::methodTable();
    // These counts are literal on purpose: adding or removing a method means updating this one,
    // the sum in EveryRowOfTheTable and, where they apply, the two sets above.
    ASSERT_EQ(table.size(), 84u);
    std::set<std::string> names;
    std::set<std::string> noCheck;
    for (const auto& m : table) {
        EXPECT_TRUE(names.insert(m.name).second) << "twice: " << m.name;
        EXPECT_EQ(APIManager::deprecatedMethods().count(m.name), 0u) << m.name;
        // A method has at most one handler. Having neither is allowed and means that it is not
        // served yet.
        EXPECT_FALSE(m.inlineHandler && m.waitHandler) << m.name;
        if (m.kind == APIManager::MethodKind_Wait) {
            EXPECT_EQ(m.inlineHandler, nullptr) << m.name;
        }
        const MethodPermission* p = findMethodPermission(m.name);
        // A row for one of these would suggest a fixed mask, so its absence is checked and the
        // remaining checks are skipped.
        if (kMaskByObject.count(m.name)) {
            EXPECT_EQ(p, nullptr) << m.name;
            continue;
        }
        ASSERT_NE(p, nullptr) << "no permission row: " << m.name;
        // A row without authentication must carry mask 0, as a mask there would have no user to be
        // compared with. The names are collected and compared as a set, so a missing name fails as
        // well as an extra one.
        if (!p->needsAuthentication) {
            EXPECT_EQ(p->mask, 0) << m.name;
            noCheck.insert(m.name);
        }
    }
    EXPECT_EQ(noCheck, kNoCheck);
    EXPECT_EQ(APIManager::deprecatedMethods().size(), 5u);
}

// Every row of the table against the four kinds of caller that matter: none, the default word,
// a word with only bits 0 and 1, and a word with only bit 63.
TEST(APIManagerCheckPermission, EveryRowOfTheTable) {
    // This manager does not listen; checkPermission only needs the connection data that in points
    // to, and the test swaps the user there between calls.
    APIManager mgr(false, 2);
    APIManager::ConnectionData data;
    apitest::Input in;
    in.connectionData = &data;
    const User::Ptr defaultUser = apitest::userWithWord(Permission_Default);
    const User::Ptr lowUser = apitest::userWithWord(0x3);
    const User::Ptr superUser = apitest::userWithWord(Permission_Superuser);
    const std::string superText = "You must have super user permission to use this method.";
    const std::string plainText = "You don't have enough permission to use this method.";

    int checked = 0;
    for (const auto& m : APIManager::methodTable()) {
        const MethodPermission* p = findMethodPermission(m.name);
        if (!p || !p->needsAuthentication)
            continue;
        ++checked;
        const Permission mask = p->mask;
        // A mask with the superuser bit changes both who passes and which refusal text is given.
        const bool superOnly = (mask & Permission_Superuser) != 0;
        SCOPED_TRACE(m.name);

        data.user.reset();
        apitest::Output none;
        EXPECT_FALSE(mgr.checkPermission(in, none, mask));
        EXPECT_EQ(none.errorType, ErrorType_NotAuthenticated);
        EXPECT_EQ(none.message, "You have not authenticated yet.");

        data.user = defaultUser;
        apitest::Output def;
        // The default word is expected to hold every bit the table uses except the superuser one.
        EXPECT_EQ(mgr.checkPermission(in, def, mask), !superOnly);
        if (superOnly) {
            EXPECT_EQ(def.errorType, ErrorType_InsufficientPermissions);
            EXPECT_EQ(def.message, superText);
        }

        data.user = lowUser;
        apitest::Output low;
        // All bits of the mask must be in the user's word, so the caller with word 0x3 passes only
        // if nothing remains outside bits 0 and 1. Mask 0x2 leaves 0 and passes; mask 0x8 leaves
        // 0x8 and is refused.
        const bool lowPasses = (mask & ~Permission(0x3)) == 0;
        EXPECT_EQ(mgr.checkPermission(in, low, mask), lowPasses);
        if (!lowPasses) {
            EXPECT_EQ(low.errorType, ErrorType_InsufficientPermissions);
            EXPECT_EQ(low.message, superOnly ? superText : plainText);
        }

        data.user = superUser;
        apitest::Output su;
        // The superuser bit alone satisfies every mask, including those that do not contain it.
        EXPECT_TRUE(mgr.checkPermission(in, su, mask));
        EXPECT_EQ(su.errorType, ErrorType_Success);
    }
    // 73 rows: all 84 methods less the 9 without a check and the 2 whose mask depends on the
    // object. Without this count, a loop that skipped too many rows would still pass.
    EXPECT_EQ(checked, 84 - 9 - 2);

    // A user that was made but never logged on counts as no user.
    data.user = User::makeProcessUser(RootPath());
    apitest::Output notAuthed;
    // Even mask 0 is refused here, so the check looks at whether the user is authenticated and not
    // just whether there is one.
    EXPECT_FALSE(mgr.checkPermission(in, notAuthed, 0));
    EXPECT_EQ(notAuthed.errorType, ErrorType_NotAuthenticated);
    data.user.reset();
}

using qvtest::AuditLog;

TEST(APIManagerCheckPermission, RefusalsWriteAuditLines) {
    APIManager mgr(false, 2);
    APIManager::ConnectionData data;
    apitest::Input in;
    in.connectionData = &data;
    // Created before the first check so that it records the lines of all three calls.
    AuditLog audit;
    apitest::Output a, b, c;
    EXPECT_FALSE(mgr.checkPermission(in, a, 0));
    data.user = apitest::userWithWord(0x3);
    // The word 0x3 lacks a bit that mvAsync needs but covers lsAsync, which gives one refusal and
    // one pass with the same user.
    EXPECT_FALSE(mgr.checkPermission(in, b, findMethodPermission("mvAsync")->mask));
    EXPECT_TRUE(mgr.checkPermission(in, c, findMethodPermission("lsAsync")->mask));
    const auto audits = audit.records();
    int notAuthenticated = 0, insufficient = 0;
    for (const std::string& line : audits) {
        notAuthenticated += line.find("[<no user>] Not authenticated fail") != std::string::npos;
        insufficient += line.find("API access with insufficient permission fail") != std::string::npos;
    }
    EXPECT_EQ(notAuthenticated, 1);
    // Exactly one line of each kind: each refusal is logged once, and the permitted call adds
    // neither.
    EXPECT_EQ(insufficient, 1) << ::testing::PrintToString(audits);
    data.user.reset();
}

// Over the wire: the check behind a handler, a no-check method for a caller that never logged
// on, methods not served yet, and the deprecated names.
TEST(APIManagerServing, CheckUnservedAndDeprecatedNames) {
    apitest::Server server;
    apitest::RawClient client;
    ASSERT_TRUE(client.connect(server.port()));

    apitest::Reply r = client.call(request("test.check", R"({"mask": 0})"));
    // ok tells that an answer arrived, success what the method reported; a refused call is still
    // answered.
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.errorType, "NotAuthenticated");

    r = client.call(request("getRequestStatus", R"({"requestId": 0})"));
    ASSERT_TRUE(r.ok) << r.text;
    // RequestNotFound instead of NotAuthenticated shows that the handler ran for a caller without
    // a user.
    EXPECT_EQ(r.errorType, "RequestNotFound");

    r = client.call(request("test.login", R"({"permissions": 3})"));
    ASSERT_TRUE(r.success) << r.text;
    // Word 3 has bits 0 and 1. Mask 8 is bit 3, which is missing, so it is refused; mask 2 is bit
    // 1 and passes below.
    r = client.call(request("test.check", R"({"mask": 8})"));
    EXPECT_EQ(r.errorType, "InsufficientPermissions");
    EXPECT_EQ(r.message, "You don't have enough permission to use this method.");
    r = client.call(request("test.check", R"({"mask": 2})"));
    EXPECT_TRUE(r.success) << r.text;

    for (const auto& m : APIManager::methodTable()) {
        // Methods with a handler are left out, since calling them here would really run them.
        if (m.inlineHandler || m.waitHandler)
            continue;
        r = client.call(request(m.name));
        EXPECT_EQ(r.errorType, "APIMethodNotFound") << m.name << ": " << r.text;
    }
    for (const std::string& name : APIManager::deprecatedMethods()) {
        // Deprecated names are not registered as commands, so the distinct error has to come from
        // the lookup of unknown names and not from a handler.
        EXPECT_EQ(server.mgr.mCommands.count(name), 0u) << name;
        r = client.call(request(name, R"({"destinationId": "x", "rate": 5})"));
        EXPECT_EQ(r.errorType, "APIMethodDeprecated") << name << ": " << r.text;
    }
}

} // namespace
} // namespace vq

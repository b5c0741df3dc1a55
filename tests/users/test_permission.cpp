// The permission word: the default word, the check rule, and the method table.
#include <gtest/gtest.h>

#include "server/users/permission.h"

namespace vq {
namespace {

// The expected word is written as a number: 0x3ffffffff has the low 34 bits set, which are bits 0
// to 33 of the loop, and the leading 4 is bit 62. The word has to stay above zero, because a
// negative word passes masks whose bits it does not hold.
TEST(Permission, DefaultWordHoldsTheOrdinaryRightsAndReceiveFiles) {
    EXPECT_EQ(Permission_Default, Permission(0x40000003ffffffffLL));
    for (u32 bit = 0; bit <= 33; ++bit)
        EXPECT_TRUE(Permission_Default & permissionBit(bit)) << bit;
    EXPECT_TRUE(Permission_Default & Permission_ReceiveFiles);
    EXPECT_FALSE(Permission_Default & Permission_Superuser);
    EXPECT_FALSE(Permission_Default & Permission_Wrangler);
    EXPECT_FALSE(Permission_Default & Permission_WranglerEligible);
    EXPECT_GT(Permission_Default, 0);
}

TEST(Permission, CreationMaskClearsOnlySuperuserAndWrangler) {
    Permission all = Permission(~0ULL);
    Permission kept = all & Permission_CreationMask;
    EXPECT_FALSE(kept & Permission_Superuser);
    EXPECT_FALSE(kept & Permission_Wrangler);
    EXPECT_TRUE(kept & Permission_WranglerEligible);
    EXPECT_TRUE(kept & Permission_ReceiveFiles);
    // Putting the two bits back has to give the all-ones word again. This is what proves that the
    // mask clears nothing else; the checks above look at four constants only.
    EXPECT_EQ(kept | Permission_Superuser | Permission_Wrangler, all);
}

TEST(Permission, CheckRule) {
    struct Case {
        Permission word;
        Permission mask;
        bool allowed;
    };
    // A mask is tested as a whole, and mask 0 asks for nothing, so even word 0 passes it.
    const Case cases[] = {
        {Permission_Default, Permission_EventLog, true},
        {Permission_Default, Permission_SuperuserOnly, false},
        {Permission_Default, 0, true},
        {0, 0, true},
        {0, Permission_FileRead, false},
        // Two bits pass only together.
        {Permission_FileRead, Permission_FileRead | Permission_FileMove, false},
        {Permission_FileMove, Permission_FileRead | Permission_FileMove, false},
        {Permission_FileRead | Permission_FileMove, Permission_FileRead | Permission_FileMove, true},
        // A negative word passes masks of bits it does not hold.
        {Permission_Superuser, Permission_FileRead | Permission_SyncFolderUnregister, true},
        {Permission_Superuser, Permission_ReceiveFiles | Permission_Wrangler, true},
        {Permission_Superuser | 1, Permission(~0ULL), true},
        {Permission_Wrangler, Permission_SuperuserOnly, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(permissionAllows(c.word, c.mask), c.allowed)
            << std::hex << c.word << " / " << c.mask;
}

TEST(Permission, MethodTable) {
    struct Case {
        const char* method;
        Permission mask;
        bool needsAuthentication;
    };
    // A mask of 0 does not mean that a method is open to callers who have not logged on: superuser
    // and wrangler have mask 0 and still need authentication, and in this list only authAsync
    // needs neither.
    const Case cases[] = {
        {"getEventLog", Permission_EventLog, true},
        {"terminate", Permission_SuperuserOnly, true},
        {"send.getConnections", Permission_SuperuserOnly, true},
        {"mkdirAsync", Permission_FileCreate, true},
        {"lsRootsAsync", Permission_FileRead, true},
        {"send.failTransfer", Permission_TransferUpdate, true},
        {"unregisterSyncFolder", Permission_SyncFolderUnregister, true},
        {"superuser", 0, true},
        {"wrangler", 0, true},
        {"authAsync", 0, false},
    };
    for (const Case& c : cases) {
        const MethodPermission* m = findMethodPermission(c.method);
        // ASSERT ends the test at a missing method, since the next checks read through the
        // pointer.
        ASSERT_NE(m, nullptr) << c.method;
        EXPECT_EQ(m->mask, c.mask) << c.method;
        EXPECT_EQ(m->needsAuthentication, c.needsAuthentication) << c.method;
    }
    EXPECT_TRUE(permissionAllows(Permission_Default, findMethodPermission("getEventLog")->mask));
    EXPECT_FALSE(permissionAllows(Permission_Default, findMethodPermission("terminate")->mask));
    // Lookup goes by the exact, case-sensitive name. An unknown name gives null, so a caller has
    // to test the result before it reads the mask.
    EXPECT_EQ(findMethodPermission("Terminate"), nullptr);
    EXPECT_EQ(findMethodPermission("noSuchMethod"), nullptr);
    EXPECT_EQ(findMethodPermission(""), nullptr);
}

} // namespace
} // namespace vq

/*
 * Checks WinSID against the accounts of the machine the tests run on: names become SIDs, and SIDs
 * become text, bytes, JSON and names again. Two helpers walk the system's group and user databases
 * for a name found in just one of them, because a name found in both could not show that user and
 * group lookups are kept apart. Where the host lacks such a name, or the home directory does not
 * exist, the checks that need it are skipped. The last test creates a directory below the
 * effective user's real home and removes it at its end.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/winsid.h"

namespace {

using w4::WinSID;

// A group whose name no user has (every Debian user has a group of its own name).
std::string groupWithoutUser() {
    std::string found;
    // The walk uses one cursor for the whole process: setgrent puts it at the first entry and
    // endgrent closes it. Code that walks the groups elsewhere at the same time would disturb it.
    setgrent();
    while (struct group* g = getgrent()) {
        if (!getpwnam(g->gr_name)) {
            // Copied into a string because the entry lives in storage that the next group call may
            // overwrite.
            found = g->gr_name;
            break;
        }
    }
    endgrent();
    return found;
}

// A user whose name no group has.
std::string userWithoutGroup() {
    std::string found;
    setpwent();
    while (struct passwd* p = getpwent()) {
        // Reads the group database, so the cursor of the user walk stays where it is. The result
        // is empty when every user has a group of the same name.
        if (!getgrnam(p->pw_name)) {
            found = p->pw_name;
            break;
        }
    }
    endpwent();
    return found;
}

TEST(WinSID, RootIsUnixUserZeroBothWays) {
    WinSID sid;
    ASSERT_TRUE(WinSID::fromUserName("root", &sid));
    EXPECT_EQ("S-1-22-1-0", sid.toString());
    // Starts at a value other than 0, so that a toUid returning true without writing its output
    // fails the check below.
    uid_t uid = 99;
    EXPECT_TRUE(sid.toUid(&uid));
    EXPECT_EQ(0u, uid);
    EXPECT_FALSE(sid.isGroup());

    WinSID parsed;
    ASSERT_TRUE(parsed.fromString("S-1-22-1-0"));
    EXPECT_EQ(sid, parsed);
    std::string name;
    ASSERT_TRUE(parsed.accountName(&name));
    EXPECT_EQ("root", name);

    // Binary layout: revision 1, two sub-authorities, authority 22 big-endian, then the
    // sub-authorities 1 and 0 little-endian.
    const std::vector<u8> expected = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0};
    // Eight header bytes and four for each of the two sub-authorities make 16.
    EXPECT_EQ(expected, parsed.bytes());
    EXPECT_EQ(WinSID::forUid(0), parsed);
}

TEST(WinSID, GroupRoundTripsThroughItsName) {
    std::string group = groupWithoutUser();
    if (group.empty())
        GTEST_SKIP() << "no group without a user of the same name on this host";
    WinSID sid;
    ASSERT_TRUE(WinSID::fromGroupName(group, &sid));
    struct group* g = getgrnam(group.c_str());
    ASSERT_NE(nullptr, g);
    // The gid is read straight after getgrnam, before another group lookup can reuse the storage
    // behind g.
    EXPECT_EQ("S-1-22-2-" + std::to_string(g->gr_gid), sid.toString());
    EXPECT_TRUE(sid.isGroup());

    WinSID parsed;
    ASSERT_TRUE(parsed.fromString(sid.toString()));
    std::string name;
    ASSERT_TRUE(parsed.accountName(&name));
    EXPECT_EQ(group, name);

    // A group name is no user name, and the other way round.
    EXPECT_FALSE(WinSID::fromUserName(group, nullptr));
    std::string user = userWithoutGroup();
    // No skip here: the group half has already been checked, so a host without such a user just
    // leaves these two checks out.
    if (!user.empty()) {
        // With a null output the call still tells whether the name resolves.
        EXPECT_TRUE(WinSID::fromUserName(user, nullptr));
        EXPECT_FALSE(WinSID::fromGroupName(user, nullptr));
    }
    EXPECT_FALSE(WinSID::fromUserName("qv-no-such-account-x", nullptr));
    EXPECT_FALSE(WinSID::fromGroupName("", nullptr));
}

TEST(WinSID, WellKnownGroupsAndOtherSids) {
    struct Case {
        const char* text;
        bool group;
    };
    const Case cases[] = {
        {"S-1-5-32-544", true},   // Administrators
        {"S-1-5-32-545", true},   // Users
        {"S-1-1-0", true},        // Everyone
        {"S-1-5-11", true},       // Authenticated Users
        {"S-1-5-21-1004336348-1177238915-682003330-512", false},  // unknown domain account
        {"S-1-22-1-0", false},    // a user
        {"S-1-22-2-0", true},     // group root
        {"S-1-16-12288", false},  // an integrity label
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WinSID sid;
        ASSERT_TRUE(sid.fromString(c.text));
        EXPECT_EQ(c.text, sid.toString());
        EXPECT_EQ(c.group, sid.isGroup());
    }
    EXPECT_FALSE(WinSID().isGroup());
}

TEST(WinSID, TextFormsParseOrFailAsATable) {
    struct Case {
        const char* text;
        const char* printed;   // null: refused
    };
    // The limits sit in pairs. An authority has 48 bits: 0x123456789ABC fits, 0x1000000000000
    // (2^48) is refused. From 2^32 on it prints as twelve hex digits, so 4294967296 becomes
    // 0x000100000000. A sub-authority has 32 bits: 4294967295 passes, one more fails. Fifteen
    // sub-authorities pass and sixteen fail, while none at all is accepted. Signs, blanks and
    // empty parts are refused.
    const Case cases[] = {
        {"S-1-5-32-544", "S-1-5-32-544"},
        {"s-1-5-32-544", "S-1-5-32-544"},
        {"S-1-5", "S-1-5"},
        {"S-1-0x123456789ABC-7", "S-1-0x123456789ABC-7"},
        {"S-1-4294967296-7", "S-1-0x000100000000-7"},
        {"S-1-5-4294967295", "S-1-5-4294967295"},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
        {"", nullptr},
        {"S-1", nullptr},
        {"S-2-5-32", nullptr},
        {"S-1-5-", nullptr},
        {"S-1--5", nullptr},
        {"S-1-5-x", nullptr},
        {"S-1-5-4294967296", nullptr},
        {"S-1-0x1000000000000-1", nullptr},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
        {" S-1-5-32-544", nullptr},
        {"S-1-5-32-544 ", nullptr},
        {"S-1-5-+32", nullptr},
        {"root", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WinSID sid;
        EXPECT_EQ(c.printed != nullptr, sid.fromString(c.text));
        EXPECT_EQ(c.printed ? c.printed : "", sid.toString());
        EXPECT_EQ(c.printed == nullptr, sid.empty());
    }
    // A failed parse empties a value that held a SID.
    WinSID sid;
    ASSERT_TRUE(sid.fromString("S-1-5-18"));
    EXPECT_FALSE(sid.fromString("S-1-5-"));
    EXPECT_TRUE(sid.empty());
}

TEST(WinSID, OrderTreatsEmptyAsUnorderedAndComparesSignedBytes) {
    WinSID empty1, empty2, a, b, prefix;
    ASSERT_TRUE(a.fromString("S-1-5-32-544"));
    ASSERT_TRUE(b.fromString("S-1-5-32-545"));
    ASSERT_TRUE(prefix.fromString("S-1-5-32"));
    EXPECT_FALSE(empty1 < empty2);
    EXPECT_FALSE(empty2 < empty1);
    EXPECT_FALSE(empty1 < a);
    EXPECT_FALSE(a < empty1);
    // 544 is 0x220 and 545 is 0x221, so the low bytes 0x20 and 0x21 decide.
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    // The count byte differs first (1 against 2 sub-authorities).
    EXPECT_TRUE(prefix < a);
    // Sub-authority 128 has its low byte 0x80, negative as a signed byte: below 127.
    WinSID high, low;
    ASSERT_TRUE(high.fromString("S-1-5-128"));
    ASSERT_TRUE(low.fromString("S-1-5-127"));
    EXPECT_TRUE(high < low);
}

TEST(WinSID, CopiesShareTheFilledValue) {
    WinSID original;
    // Taken while the original is still empty. Both values share one vector and fromString fills
    // it in place, so the text parsed into the original also shows in the copy.
    WinSID copy = original;
    ASSERT_TRUE(original.fromString("S-1-5-18"));
    EXPECT_EQ("S-1-5-18", copy.toString());
    // A lookup hands its output a new vector: the earlier copy is not changed.
    WinSID looked = original;
    ASSERT_TRUE(WinSID::fromUserName("root", &looked));
    EXPECT_EQ("S-1-5-18", original.toString());
}

TEST(WinSID, JsonFormsAndDecodeErrors) {
    w4::json::Writer writer;
    writer << w4::json::StartObject << "owner" << WinSID::forUid(0) << w4::json::EndObject;
    ASSERT_TRUE(writer.IsComplete());

    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse(writer.getString()));
    WinSID sid;
    EXPECT_TRUE(reader.root().getRequired("owner", sid));
    EXPECT_EQ("S-1-22-1-0", sid.toString());

    // An empty text is a decode error too, not a way to write an empty SID.
    for (const char* text : {R"({"owner": "S-1-5-"})", R"({"owner": ""})"}) {
        SCOPED_TRACE(text);
        w4::JsonReader bad(true);
        ASSERT_TRUE(bad.parse(text));
        WinSID out;
        try {
            bad.root()["owner"].store(out);
            ADD_FAILURE() << "no error raised";
        } catch (const w4::JsonRuntimeError& e) {
            EXPECT_STREQ("Cannot decode string.", e.what());
        }
        EXPECT_TRUE(out.empty());
    }
    // A set of SIDs reads through the container form.
    w4::JsonReader list(true);
    ASSERT_TRUE(list.parse(R"({"groups": ["S-1-5-32-544", "S-1-22-2-0", "S-1-5-32-544"]})"));
    std::set<WinSID> groups;
    EXPECT_TRUE(list.root().getRequired("groups", groups));
    // Three entries give two elements: the first and third are the same SID, neither orders before
    // the other, and the set keeps one.
    EXPECT_EQ(2u, groups.size());
}

TEST(WinSID, IdentitiesAndTokenGroups) {
    w4::UnixIdentity root;
    ASSERT_TRUE(w4::identityForUserName("root", &root));
    EXPECT_EQ(0u, root.uid);
    std::set<WinSID> groups;
    ASSERT_TRUE(w4::getTokenGroups(root, &groups));
    EXPECT_EQ(1u, groups.count(WinSID::forGid(root.gid)));
    for (const WinSID& g : groups)
        EXPECT_TRUE(g.isGroup()) << g.toString();

    w4::UnixIdentity self;
    ASSERT_TRUE(w4::processIdentity(&self));
    // The effective uid counts, not the real one; the two differ in a set-uid process.
    EXPECT_EQ(geteuid(), self.uid);
    WinSID current;
    ASSERT_TRUE(current.fromCurrentUser());
    EXPECT_EQ(WinSID::forUid(geteuid()), current);
    EXPECT_FALSE(w4::identityForUserName("qv-no-such-account-x", &self));
}

TEST(WinSID, ProcessUserNameAndProfileDirectory) {
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(nullptr, pw);
    EXPECT_EQ(pw->pw_name, w4::currentUserName());
    std::string profile = w4::userProfileDirectory();
    EXPECT_EQ(pw->pw_dir, profile);

    // The process id keeps test runs going on at the same time out of each other's directory.
    const std::string top = ".qvtest-winsid-" + std::to_string(getpid());
    if (!boost::filesystem::is_directory(profile))
        GTEST_SKIP() << "the profile directory " << profile << " does not exist";
    std::string sub = w4::profileSubdirectory(top + "/a/b");
    EXPECT_EQ(profile + "/" + top + "/a/b", sub);
    EXPECT_TRUE(boost::filesystem::is_directory(sub));
    // An existing directory is given again; a file in the way gives the empty text.
    EXPECT_EQ(sub, w4::profileSubdirectory(top + "/a/b"));
    {
        // A plain file where a directory is needed makes the creation fail for root as well, whom
        // permission bits would not stop.
        FILE* f = fopen((profile + "/" + top + "/file").c_str(), "w");
        ASSERT_NE(nullptr, f);
        fclose(f);
    }
    EXPECT_EQ("", w4::profileSubdirectory(top + "/file/x"));
    boost::filesystem::remove_all(profile + "/" + top);
}

} // namespace

// The token store: creation, passwords, access, downloads, expiry, session codes, and the
// tokens file (sealed secrets, damaged records, unreadable files kept aside).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/filesystem.hpp>

#include "arch/audit.h"
#include "arch/base64.h"
#include "arch/clock.h"
#include "arch/jsonreader.h"
#include "server/net/id.h"
#include "server/users/atrest.h"
#include "server/users/sharedtokenmanager.h"
#include "support/logcapture.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;
using Token = SharedTokenManager::Token;

// Wall time in microseconds as the store sees it. The clock hook gets a plain function with no
// argument to carry state, so the value sits at file scope and a test moves time by assigning to
// it.
std::atomic<u64> sWallClock{0};
u64 fakeWallClock() { return sWallClock.load(); }

// The odd 123456 microseconds show that expiry is computed to the microsecond: a limit of 60
// seconds ends at T0 plus 60000000, not on a whole second.
constexpr u64 T0 = 1700000000ull * 1000000ull + 123456;  // a creation time with microseconds
constexpr u64 SECOND = 1000000;

using testusers::setAtRestKeys;

// A logged-on account with the default word.
TokenCaller account(uid_t uid, const std::string& name) {
    // The resolver answers from the text alone and touches no disk: a path starting with /missing
    // fails with an error text, another one is put under /srv. So a token for /up gets the
    // resolved path /srv/up, which later checks look for.
    TokenCaller c;
    c.loggedOn = true;
    c.name = name;
    c.sid = w4::WinSID::forUid(uid);
    c.permissions = Permission_Default;
    c.resolvePath = [](const std::string& path, std::string* display, std::string* error) {
        if (path.rfind("/missing", 0) == 0) {
            *error = "No such file or directory: " + path + ".";
            return false;
        }
        *display = "/srv" + path;
        return true;
    };
    return c;
}

// A token user acts with the owner's identity: name and sid are kept, and the tokenUser flag, the
// session and the download-token permission word tell the two apart. The session code is stored as
// given, so it need not be one that makeSessionCode() made.
TokenCaller tokenUserOf(const TokenCaller& owner, const std::string& token,
                        const std::string& session) {
    TokenCaller c = owner;
    c.tokenUser = true;
    c.session = SharedTokenSessionId{token, session};
    c.permissions = static_cast<Permission>(SharedTokenManager::DOWNLOAD_TOKEN_PERMISSIONS);
    return c;
}

mode_t fileMode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> asideFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The dot after json in the prefix leaves out tokens.json itself, and the .tmp name is
        // excluded separately, which leaves the files moved aside.
        if (name.rfind("tokens.json.", 0) == 0 && name != "tokens.json.tmp")
            out.push_back(e.path().string());
    }
    return out;
}

class SharedTokensTest : public ::testing::Test {
protected:
    // The clock source and the at-rest keys are process-wide. Both are undone in TearDown(), so
    // that a later test does not run on a frozen time or with these keys.
    void SetUp() override {
        setAtRestKeys(11);
        sWallClock = T0;
        w4::setClockSourcesForTest(nullptr, &fakeWallClock);
    }
    void TearDown() override {
        w4::setClockSourcesForTest(nullptr, nullptr);
        wipeAtRestKeys();
    }

    // A store with recording callbacks; `events` sees "release:<id>" and "sync:<token>".
    std::unique_ptr<SharedTokenManager> makeStore() {
        // The callbacks write into the fixture, so a store must not outlive the test that made it.
        auto store = std::make_unique<SharedTokenManager>();
        store->setReleaseManifestCallback(
            [this](const std::string& id) { events.push_back("release:" + id); });
        store->setSyncFolderRemover(
            [this](const std::string& token) { events.push_back("sync:" + token); });
        return store;
    }
    std::unique_ptr<SharedTokenManager> loadStore(bool sharedOff = false, bool apiOff = false) {
        auto store = makeStore();
        // load() calls this with the manifest id of a download token it took over. The ids add up
        // over the loads of one test, as nothing clears the list. Success is expected even for a
        // file that cannot be used: that shows in the log and in an empty store instead.
        Response r = store->load(dir.path(), sharedOff, apiOff, [this](const std::string& id) {
            acquired.push_back(id);
        });
        EXPECT_TRUE(r.success);
        return store;
    }
    std::string tokensDir() const { return dir.file("tokens"); }
    std::string tokensFile() const { return dir.file("tokens/tokens.json"); }

    qvtest::TempDir dir;
    std::vector<std::string> events;
    std::vector<std::string> acquired;
    TokenCaller alice = account(5001, "alice");
    TokenCaller bob = account(5002, "bob");
};

// The whole life of a protected download token with a limit of 2.
TEST_F(SharedTokensTest, ProtectedDownloadTokenSurvivesSaveAndCountsDownloads) {
    std::string text;
    {
        // The first store ends with this block, so what the second one knows can only come from
        // the file.
        auto store = loadStore();
        Token t;
        Response r = store->createSharedToken(alice, "s3cret-pw", "m1", 2, 60, "for carol", t);
        ASSERT_TRUE(r.success) << r.message;
        text = t.token;
        EXPECT_TRUE(isDotTokenString(text)) << text;
        EXPECT_EQ(t.type, SharedTokenManager::DownloadToken);
        EXPECT_TRUE(t.passwordProtected);
        EXPECT_EQ(t.permissions, 0x3801FE40u);
        EXPECT_EQ(t.creationTime, T0);
        EXPECT_EQ(t.expiryTime, T0 + 60 * SECOND);
        EXPECT_EQ(t.ownerUserId, alice.sid);
        ASSERT_TRUE(store->save());
    }

    // On disk: owner-only, the same keys, no token text, session key or password in the clear.
    EXPECT_EQ(fileMode(tokensFile()), 0600u);
    const std::string onDisk = qvtest::readFile(tokensFile());
    EXPECT_EQ(onDisk.find(text), std::string::npos);
    EXPECT_EQ(onDisk.find("s3cret"), std::string::npos);
    {
        w4::JsonReader reader(true);
        ASSERT_TRUE(reader.parse(onDisk));
        const w4::JsonNode& root = reader.root();
        // Sealed 32-byte key: base64 of the 68-byte blob overhead plus the key.
        EXPECT_EQ(root["sessionKey"].string().size(), (AT_REST_BLOB_OVERHEAD + 32 + 2) / 3 * 4);
        ASSERT_EQ(root["tokens"].items().size(), 1u);
        const w4::JsonNode& record = root["tokens"][0];
        std::vector<std::string> keys;
        for (const auto& [key, value] : record.keys())
            keys.push_back(key);
        // The list has no permissions key: a download token's word is fixed and is not taken from
        // the file, as the damaged-record test shows by writing one in.
        EXPECT_EQ(keys, (std::vector<std::string>{
                            "creationTime", "description", "downloadCount", "downloadLimit",
                            "expiryTime", "manifestId", "owner", "ownerTokenSessionId",
                            "ownerUserId", "passwordHash", "passwordHashMethod",
                            "passwordProtected", "passwordSalt", "token", "type", "userData"}));
        std::string opened;
        ASSERT_TRUE(decryptAtRest(record["token"].string(), opened));
        EXPECT_EQ(opened, text);
        EXPECT_EQ(record["passwordHashMethod"].uintValue(), 0u);
    }
    // The stored hash is PBKDF2-HMAC-SHA256 of the password, as an independent one computes it.
    const char* check = R"PY(
import base64, hashlib, json, sys
t = json.load(open(sys.argv[1]))["tokens"][0]
salt = base64.b64decode(t["passwordSalt"])
want = hashlib.pbkdf2_hmac("sha256", sys.argv[2].encode(), salt, 1000000, 32)
sys.exit(0 if len(salt) == 32 and base64.b64decode(t["passwordHash"]) == want else 3)
)PY";
    // Exit code 3 means a wrong hash or salt length, while an uncaught error in the script itself
    // gives 1, so the two can be told apart in a failure.
    EXPECT_EQ(qvtest::runProgram({QV_PYTHON, "-c", check, tokensFile(), "s3cret-pw"}).exitCode, 0);

    auto store = loadStore();
    EXPECT_EQ(acquired, std::vector<std::string>{"m1"});
    Token t;
    Response r = store->authenticateToken(text, "s3cret-pw", t);
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(t.manifestId, "m1");
    EXPECT_EQ(t.downloadLimit, 2u);
    EXPECT_EQ(t.description, "for carol");
    for (const char* wrong : {"s3cret-pW", ""}) {
        r = store->authenticateToken(text, wrong, t);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, "Incorrect token password.");
        EXPECT_EQ(r.code, ErrorType_InvalidCredentials);
    }

    std::string session;
    ASSERT_TRUE(store->makeSessionCode(text, session));
    const TokenCaller carol = tokenUserOf(alice, text, session);
    // The last argument is the change to the count. Two downloads bring it to the limit of 2, and
    // the third is refused without being counted, as the count read back is still 2.
    EXPECT_TRUE(store->checkDownload(carol, "m1", 1).success);
    EXPECT_TRUE(store->checkDownload(carol, "m1", 1).success);
    r = store->checkDownload(carol, "m1", 1);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Token download limit reached.");
    EXPECT_EQ(r.code, ErrorType_OperationFailed);
    ASSERT_TRUE(store->getToken(carol, text, SharedTokenManager::DownloadToken, t).success);
    EXPECT_EQ(t.downloadCount, 2u);
    // The limit is already used up, yet the answer names the manifest: access to the manifest is
    // checked before the limit.
    r = store->checkDownload(carol, "m2", 1);
    EXPECT_EQ(r.message, "Token cannot access manifest.");
    EXPECT_EQ(r.code, ErrorType_ManifestNotFound);

    // Valid through the microsecond of its expiry, expired one microsecond later.
    sWallClock = T0 + 60 * SECOND;
    // A change of -1 gives a download back and passes although the count stood at the limit.
    // Expiry needs a time greater than expiryTime, so the token is still good while the two are
    // equal.
    EXPECT_TRUE(store->checkDownload(carol, "m1", -1).success);
    EXPECT_TRUE(store->lookupValidToken(text, t).success);
    (void)store->purgeExpired();  // nothing is due yet: the release events tell
    EXPECT_TRUE(events.empty());
    sWallClock = T0 + 60 * SECOND + 1;
    r = store->checkDownload(carol, "m1", -1);
    EXPECT_EQ(r.message, "Token has expired.");
    EXPECT_EQ(r.code, ErrorType_SharedTokenExpired);
    EXPECT_EQ(store->lookupValidToken(text, t).code, ErrorType_SharedTokenExpired);
    // Until the purge an expired token is still known and reported as expired; afterwards it is
    // gone and reported as not found. The purge is also what releases its manifest.
    EXPECT_TRUE(store->purgeExpired());
    EXPECT_EQ(events, std::vector<std::string>{"release:m1"});
    EXPECT_EQ(store->lookupValidToken(text, t).code, ErrorType_SharedTokenNotFound);
}

TEST_F(SharedTokensTest, DownloadCountsAndPasswordMismatches) {
    auto store = loadStore();
    Token limited, open;
    // Zero means no bound for both numbers before the description: no download limit, and an
    // expiryTime of 0 for a token that does not expire.
    ASSERT_TRUE(store->createSharedToken(alice, "", "m1", 0, 0, "", open).success);
    ASSERT_TRUE(store->createSharedToken(alice, "", "m1", 1, 0, "", limited).success);
    EXPECT_EQ(open.expiryTime, 0u);

    // No limit: any number; a decrease never goes below 0.
    const TokenCaller user = tokenUserOf(alice, open.token, "s");
    // The count is 0 here, so the decrease has to leave it at 0. If it went to -1, the five
    // downloads that follow would end at 4, not 5.
    EXPECT_TRUE(store->checkDownload(user, "m1", -1).success);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(store->checkDownload(user, "m1", 1).success);
    Token t;
    ASSERT_TRUE(store->getToken(user, open.token, SharedTokenManager::DownloadToken, t).success);
    EXPECT_EQ(t.downloadCount, 5u);

    // An unprotected token refuses a password.
    Response r = store->authenticateToken(open.token, "anything", t);
    EXPECT_EQ(r.code, ErrorType_InvalidCredentials);
    EXPECT_TRUE(store->authenticateToken(open.token, "", t).success);
    EXPECT_EQ(store->authenticateToken("NOPE.NO.NOPE", "", t).message,
              "Could not access token 'NOPE.NO.NOPE': Token not found.");

    // Only token users count downloads; API tokens count nothing.
    EXPECT_EQ(store->checkDownload(alice, "m1", 1).code, ErrorType_NotAuthenticated);
    Token api;
    ASSERT_TRUE(store->createAPIToken(alice, "", "/data", 0, "", ~0ull, api).success);
    r = store->checkDownload(tokenUserOf(alice, api.token, "s"), "m1", 1);
    EXPECT_EQ(r.message, "Operation requires a download token.");
}

TEST_F(SharedTokensTest, SessionCodesBelongToOneTokenAndOneKey) {
    auto store = loadStore();
    // Neither token exists in the store: making and checking a code needs the token text and the
    // store's session key, but no token record. The two texts differ in the last letter only.
    const std::string a = "BABEBI.BOBU.BOOBEEBOY", b = "BABEBI.BOBU.BOOBEEBOW";
    std::string code;
    ASSERT_TRUE(store->makeSessionCode(a, code));
    EXPECT_EQ(code.size(), 56u);
    EXPECT_EQ(code.find('='), std::string::npos);
    EXPECT_TRUE(store->verifySessionCode(a, code));
    EXPECT_FALSE(store->verifySessionCode(b, code));
    // Changes one character at a time, at positions 0, 7 and so on up to 49. Choosing B where an A
    // already stands makes sure that the text really differs.
    for (size_t i = 0; i < code.size(); i += 7) {
        std::string changed = code;
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(store->verifySessionCode(a, changed)) << i;
    }
    for (const std::string& bad : {std::string(), code.substr(0, 52), code + "AAAA",
                                   code.substr(0, 55) + "!"})
        EXPECT_FALSE(store->verifySessionCode(a, bad)) << bad;

    // Another store has another session key.
    qvtest::TempDir other;
    SharedTokenManager second;
    EXPECT_TRUE(second.load(other.path(), false, false, nullptr).success);
    EXPECT_FALSE(second.verifySessionCode(a, code));

    // The key survives a save and load.
    Token t;
    ASSERT_TRUE(store->createSharedToken(alice, "", "m", 0, 0, "", t).success);
    ASSERT_TRUE(store->save());
    auto reloaded = loadStore();
    // If loading made a new key in place of the saved one, session codes handed out before a
    // restart would stop working; this check would then fail.
    EXPECT_TRUE(reloaded->verifySessionCode(a, code));
}

TEST_F(SharedTokensTest, AccessFollowsOwnerWranglerAndTokenSession) {
    auto store = loadStore();
    Token mine, api, fromSession;
    ASSERT_TRUE(store->createSharedToken(alice, "", "m1", 0, 0, "", mine).success);
    ASSERT_TRUE(store->createAPIToken(alice, "", "/up", 0, "", ~0ull, api).success);
    const TokenCaller session = tokenUserOf(alice, mine.token, "code-1");
    // A token session may create download tokens. The record belongs to alice, whose sid the
    // session has, and also remembers the session, which is how the token user later sees this one
    // token in the list and not alice's others.
    ASSERT_TRUE(store->createSharedToken(session, "", "m2", 0, 0, "", fromSession).success);
    EXPECT_EQ(fromSession.ownerTokenSessionId, session.session);

    std::vector<std::string> list;
    ASSERT_TRUE(store->listTokens(alice, list).success);
    EXPECT_EQ(list, (std::vector<std::string>{mine.token, api.token, fromSession.token}));
    list.clear();
    EXPECT_TRUE(store->listTokens(bob, list).success);
    EXPECT_TRUE(list.empty());
    TokenCaller wrangler = bob;
    wrangler.permissions |= Permission_Wrangler;
    list.clear();
    EXPECT_TRUE(store->listTokens(wrangler, list).success);
    EXPECT_EQ(list.size(), 3u);
    list.clear();
    EXPECT_TRUE(store->listTokens(session, list).success);
    EXPECT_EQ(list, std::vector<std::string>{fromSession.token});

    Token t;
    // A token the caller may not reach, or one asked for as the wrong kind, is answered just as if
    // it did not exist.
    const std::string notFound = "Could not access token '" + mine.token + "': Token not found.";
    Response r = store->getToken(bob, mine.token, SharedTokenManager::DownloadToken, t);
    EXPECT_EQ(r.message, notFound);
    EXPECT_EQ(r.code, ErrorType_SharedTokenNotFound);
    EXPECT_EQ(store->getToken(alice, mine.token, SharedTokenManager::APIToken, t).message, notFound);
    EXPECT_TRUE(store->getToken(wrangler, mine.token, SharedTokenManager::DownloadToken, t).success);
    // A download-token user reads its own token, but may not change it.
    EXPECT_TRUE(store->getToken(session, mine.token, SharedTokenManager::DownloadToken, t).success);
    const std::string desc = "x";
    EXPECT_EQ(store->updateToken(session, mine.token, 0, nullptr, &desc).message, notFound);
    EXPECT_EQ(store->deleteToken(session, mine.token, 0, nullptr).message, notFound);
    EXPECT_EQ(store->updateUserData(bob, mine.token, 0, "k", "v", t).message, notFound);
    TokenCaller loggedOff = alice;
    loggedOff.loggedOn = false;
    EXPECT_EQ(store->getToken(loggedOff, mine.token, 0, t).code, ErrorType_NotAuthenticated);
    EXPECT_EQ(store->listTokens(loggedOff, list).message, "User is not authorized.");

    ASSERT_TRUE(store->updateUserData(alice, mine.token, 0, "k", "v", t).success);
    EXPECT_EQ(t.userData, (std::map<std::string, std::string>{{"k", "v"}}));
    ASSERT_TRUE(store->deleteUserData(alice, mine.token, 0, "absent", t).success);
    ASSERT_TRUE(store->deleteUserData(alice, mine.token, 0, "k", t).success);
    EXPECT_TRUE(t.userData.empty());

    // Deleting calls the manifest release (empty id for an API token) and the sync folders.
    EXPECT_TRUE(isTokenSharedPath("/srv/up"));
    std::string manifest = "unset";
    // The wrangler may delete a token owned by someone else. Of the two deletions only that of the
    // API token leads to a sync call, and its release comes first, with an empty id.
    ASSERT_TRUE(store->deleteToken(wrangler, mine.token, 0, &manifest).success);
    EXPECT_EQ(manifest, "m1");
    ASSERT_TRUE(store->deleteToken(alice, api.token, 1, &manifest).success);
    EXPECT_EQ(manifest, "");
    EXPECT_EQ(events, (std::vector<std::string>{"release:m1", "release:", "sync:" + api.token}));
    EXPECT_FALSE(isTokenSharedPath("/srv/up"));
    list.clear();
    EXPECT_TRUE(store->listTokens(alice, list).success);
    // fromSession was created in a session of the deleted token and stays: deletion does not reach
    // tokens made through it.
    EXPECT_EQ(list, std::vector<std::string>{fromSession.token});
}

TEST_F(SharedTokensTest, CreationRefusals) {
    auto store = loadStore();
    Token t;
    TokenCaller poor = alice;
    // One missing permission is enough for the refusal, as the token gets a fixed word and the
    // creator has to hold what it grants.
    poor.permissions = Permission_Default & ~Permission_Ping;
    Response r = store->createSharedToken(poor, "", "m", 0, 0, "", t);
    EXPECT_EQ(r.message, "User does not have sufficient permissions to grant a download token.");
    EXPECT_EQ(r.code, ErrorType_InsufficientPermissions);
    // Unlike a download token, an API token cannot be created from a token session.
    r = store->createAPIToken(tokenUserOf(alice, "A", "B"), "", "/x", 0, "", 1, t);
    EXPECT_EQ(r.message, "Operation not supported by token users.");
    r = store->createAPIToken(alice, "", "/missing/x", 0, "", 1, t);
    EXPECT_EQ(r.message, "Failed to add token: No such file or directory: /missing/x.");
    EXPECT_EQ(r.code, ErrorType_OperationFailed);

    // The word is the creator's AND the request, never superuser or wrangler.
    TokenCaller mighty = alice;
    // -1 has all bits set, so what is missing from the result is what creation takes away: 4 as
    // the top hex digit means that bits 63, 61 and 60 are clear.
    mighty.permissions = -1;
    ASSERT_TRUE(store->createAPIToken(mighty, "", "/x", 0, "", ~0ull, t).success);
    EXPECT_EQ(t.permissions, 0x4FFFFFFFFFFFFFFFull);
    EXPECT_TRUE(isDashTokenString(t.token)) << t.token;
    // The default word 0x40000003ffffffff and the request share bit 62 and the low eight bits,
    // which gives 0x40000000000000FF. Asking for more than the creator holds is not an error; the
    // extra bits are dropped.
    ASSERT_TRUE(store->createAPIToken(alice, "", "/x", 0, "", 0xF0000000000000FFull, t).success);
    EXPECT_EQ(t.permissions, 0x40000000000000FFull);
    EXPECT_EQ(t.resolvedPath, "/srv/x");

    std::vector<std::string> list;
    EXPECT_TRUE(store->listTokens(alice, list).success);
    EXPECT_EQ(list.size(), 2u);

    auto sharedOff = makeStore();
    EXPECT_TRUE(sharedOff->load("", true, false, nullptr).success);
    EXPECT_EQ(sharedOff->createSharedToken(alice, "", "m", 0, 0, "", t).message,
              "This type of token is not supported by server.");
    EXPECT_TRUE(sharedOff->createAPIToken(alice, "", "/x", 0, "", 1, t).success);
    auto apiOff = makeStore();
    EXPECT_TRUE(apiOff->load("", false, true, nullptr).success);
    EXPECT_EQ(apiOff->createAPIToken(alice, "", "/x", 0, "", 1, t).code, ErrorType_OperationFailed);
}

TEST_F(SharedTokensTest, TimeLimitCountsFromCreation) {
    auto store = loadStore();
    Token t;
    ASSERT_TRUE(store->createSharedToken(alice, "", "m", 0, 0, "", t).success);
    // The limit of one hour is set an hour after creation, so the token reaches its expiry at this
    // very moment. Counted from the update it would have lasted until T0 plus 7200 seconds.
    sWallClock = T0 + 3600 * SECOND;
    const u32 hour = 3600, never = 0;
    ASSERT_TRUE(store->updateToken(alice, t.token, 0, &hour, nullptr).success);
    Token now;
    EXPECT_TRUE(store->lookupValidToken(t.token, now).success);
    sWallClock = T0 + 3600 * SECOND + 1;
    EXPECT_EQ(store->lookupValidToken(t.token, now).code, ErrorType_SharedTokenExpired);
    // The token has already expired and can still be updated. A limit of 0 takes the expiry away,
    // so it is valid again long after.
    ASSERT_TRUE(store->updateToken(alice, t.token, 0, &never, nullptr).success);
    sWallClock = T0 + 1000000 * SECOND;
    EXPECT_TRUE(store->purgeExpired());  // changed by the update, nothing removed
    EXPECT_TRUE(store->lookupValidToken(t.token, now).success);
    EXPECT_TRUE(events.empty());
}

// Damaged records: each is skipped alone and named by its identifier, never its text.
TEST_F(SharedTokensTest, DamagedRecordsAreSkippedOneByOne) {
    std::map<std::string, std::string> byDescription;  // description -> token text
    {
        auto store = loadStore();
        const TokenCaller session = tokenUserOf(alice, "SOME.TO.KEN", "code");
        // The description tells the script below what to do to the record; the intact ones are
        // left alone.
        for (const char* d : {"intact", "drop passwordProtected", "drop expiryTime",
                              "drop downloadLimit", "corrupt token", "corrupt session",
                              "type 1", "permissions"}) {
            Token t;
            const TokenCaller& who = std::string(d) == "corrupt session" ? session : alice;
            ASSERT_TRUE(store->createSharedToken(who, "", "m", 0, 0, d, t).success);
            byDescription[d] = t.token;
        }
        for (const char* d : {"api intact", "drop path", "empty path"}) {
            Token t;
            ASSERT_TRUE(store->createAPIToken(alice, "", "/p", 0, d, 1, t).success);
            byDescription[d] = t.token;
        }
        ASSERT_TRUE(store->save());
    }
    // d[5:] cuts off the five characters of "drop " and leaves the key to delete. The junk is
    // valid base64 of 100 random bytes, so it decodes but does not open. The new file is created
    // with mode 0600, because a tokens file with wider permissions is refused as a whole and the
    // single records would not be reached.
    const char* edit = R"PY(
import base64, json, os, sys
path = sys.argv[1]
doc = json.load(open(path))
junk = base64.b64encode(os.urandom(100)).decode()
for name in ("tokens", "apitokens"):
    for t in doc[name]:
        d = t["description"]
        if d.startswith("drop "): del t[d[5:]]
        elif d == "corrupt token": t["token"] = junk
        elif d == "corrupt session": t["ownerTokenSessionId"]["session"] = junk
        elif d == "type 1": t["type"] = 1
        elif d == "permissions": t["permissions"] = 5
        elif d == "empty path": t["path"] = ""
fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, json.dumps(doc).encode())
os.close(fd)
os.rename(path + ".new", path)
)PY";
    qvtest::RunResult run = qvtest::runProgram({QV_PYTHON, "-c", edit, tokensFile()});
    ASSERT_EQ(run.exitCode, 0) << run.out;

    qvtest::LogCapture log;
    auto store = loadStore();
    TokenCaller wrangler = bob;
    wrangler.permissions |= Permission_Wrangler;
    std::vector<std::string> list;
    EXPECT_TRUE(store->listTokens(wrangler, list).success);
    std::sort(list.begin(), list.end());
    // Both lists are sorted, so the comparison does not depend on the order of loading. The record
    // with the edited type is dropped too, though no message is checked for it.
    std::vector<std::string> expected = {byDescription["intact"], byDescription["permissions"],
                                         byDescription["api intact"]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list, expected);
    Token t;
    ASSERT_TRUE(store->getToken(wrangler, byDescription["permissions"], 0, t).success);
    // The 5 written into the file is ignored and the fixed word is used.
    EXPECT_EQ(t.permissions, 0x3801FE40u);
    // One call each for the two download tokens that loaded. Skipped records and the API token
    // acquire nothing.
    EXPECT_EQ(acquired, (std::vector<std::string>{"m", "m"}));

    const std::vector<std::string> errors = log.texts(w4::LogLevel_Error);
    auto logged = [&](const std::string& text) {
        for (const std::string& line : errors)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    for (const char* key : {"passwordProtected", "expiryTime", "downloadLimit", "path"}) {
        const std::string text = byDescription[std::string("drop ") + key];
        EXPECT_TRUE(logged("Skipping token " + w4::tokenIdentifier(text) +
                           ": required key not found: " + key))
            << key;
    }
    // This record cannot be named, since the identifier is made from the text that did not open.
    EXPECT_TRUE(logged("Skipping a token record whose token text does not open."));
    // An empty path would give the token user its owner's whole area.
    EXPECT_TRUE(logged("Skipping token " + w4::tokenIdentifier(byDescription["empty path"]) +
                       ": its path is empty."));
    EXPECT_TRUE(logged("Skipping token " + w4::tokenIdentifier(byDescription["corrupt session"]) +
                       ": its owner session does not open."));
    for (u32 level : {w4::LogLevel_Error, w4::LogLevel_Warning, w4::LogLevel_Info})
        for (const std::string& line : log.texts(level))
            for (const auto& [d, text] : byDescription)
                EXPECT_EQ(line.find(text), std::string::npos) << line;
}

TEST_F(SharedTokensTest, MissingListsAndDisabledKinds) {
    {
        auto store = loadStore();
        Token t;
        ASSERT_TRUE(store->createSharedToken(alice, "", "m", 0, 0, "", t).success);
        ASSERT_TRUE(store->createAPIToken(alice, "", "/p", 0, "", 1, t).success);
        ASSERT_TRUE(store->save());
    }
    // Both kinds off: the file is not even read.
    auto off = loadStore(true, true);
    std::vector<std::string> list;
    EXPECT_TRUE(off->listTokens(alice, list).success);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(acquired.empty());
    // save() succeeds without touching the stored tokens: the next load still finds the download
    // token in the file, so a run with both kinds off does not lose it.
    EXPECT_TRUE(off->save());
    auto apiOff = loadStore(false, true);
    EXPECT_TRUE(apiOff->listTokens(alice, list).success);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(acquired.size(), 1u);

    const char* drop = R"PY(
import json, os, sys
path, key = sys.argv[1], sys.argv[2]
doc = json.load(open(path))
del doc[key]
fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, json.dumps(doc).encode())
os.close(fd)
os.rename(path + ".new", path)
)PY";
    ASSERT_EQ(qvtest::runProgram({QV_PYTHON, "-c", drop, tokensFile(), "apitokens"}).exitCode, 0);
    list.clear();
    // A missing apitokens list counts as an empty one, and the download token still loads. A
    // missing tokens list, tested next, makes the whole file incomplete.
    EXPECT_TRUE(loadStore()->listTokens(alice, list).success);
    EXPECT_EQ(list.size(), 1u);

    ASSERT_EQ(qvtest::runProgram({QV_PYTHON, "-c", drop, tokensFile(), "tokens"}).exitCode, 0);
    qvtest::LogCapture log;
    list.clear();
    EXPECT_TRUE(loadStore()->listTokens(alice, list).success);
    EXPECT_TRUE(list.empty());
    const auto errors = log.texts(w4::LogLevel_Error);
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [](const std::string& l) {
                               return l.find("Failed to load shared tokens: data is incomplete "
                                             "or cannot be parsed") != std::string::npos;
                           }),
              errors.end());
}

// A file that cannot be used is moved aside owner-only, and no later save loses it.
struct UnreadableCase {
    const char* name;
    const char* reason;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableTokensFile : public SharedTokensTest,
                             public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableTokensFile, IsKeptAsideAndSurvivesTheNextSave) {
    const std::string which = GetParam().name;
    {
        auto store = loadStore();
        Token t;
        ASSERT_TRUE(store->createSharedToken(alice, "", "m-old", 0, 0, "old", t).success);
        ASSERT_TRUE(store->save());
    }
    // Three ways to make the file unusable: the content is intact but others may read it, the
    // content is intact but its sealed values do not open, or the JSON ends too early.
    if (which == "mode 0644")
        ASSERT_EQ(::chmod(tokensFile().c_str(), 0644), 0);
    else if (which == "foreign at-rest key")
        setAtRestKeys(99);
    else
        qvtest::writeFile(tokensFile(), "{\"sessionKey\": ");
    const std::string before = qvtest::readFile(tokensFile());

    qvtest::LogCapture log;
    auto store = loadStore();
    const auto errors = log.texts(w4::LogLevel_Error);
    const std::string expected = std::string("Failed to load shared tokens: ") + GetParam().reason;
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [&](const std::string& l) { return l.find(expected) != std::string::npos; }),
              errors.end())
        << expected;
    std::vector<std::string> list;
    EXPECT_TRUE(store->listTokens(alice, list).success);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(acquired.empty());

    EXPECT_FALSE(fs::exists(tokensFile()));
    std::vector<std::string> aside = asideFiles(tokensDir());
    ASSERT_EQ(aside.size(), 1u);
    // The time stamp comes from the frozen clock: it is T0 in whole seconds, 1700000000, written
    // as UTC, with the microseconds dropped.
    EXPECT_EQ(fs::path(aside[0]).filename().string(), "tokens.json.damaged-20231114T221320Z");
    // This holds for the case with mode 0644 as well: the file ends up owner-only, while its bytes
    // stay the same.
    EXPECT_EQ(fileMode(aside[0]), 0600u);
    EXPECT_EQ(qvtest::readFile(aside[0]), before);

    Token t;
    ASSERT_TRUE(store->createSharedToken(alice, "", "m-new", 0, 0, "new", t).success);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(asideFiles(tokensDir()), aside);
    EXPECT_EQ(qvtest::readFile(aside[0]), before);
    auto reloaded = loadStore();
    list.clear();
    EXPECT_TRUE(reloaded->listTokens(alice, list).success);
    // Only the new token comes back. The file moved aside is kept, but load() does not read it.
    EXPECT_EQ(list, std::vector<std::string>{t.token});

    // A second failure in the same second gets a name of its own.
    ASSERT_EQ(::chmod(tokensFile().c_str(), 0640), 0);
    // The clock has not moved, so the stamp is the same and the new name gets -1 at the end. Group
    // read access, mode 0640, is already enough for the file to be refused.
    loadStore();
    EXPECT_EQ(asideFiles(tokensDir()).size(), 2u);
    EXPECT_TRUE(fs::exists(aside[0] + "-1"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableTokensFile,
    ::testing::Values(UnreadableCase{"mode 0644", "invalid permissions"},
                      UnreadableCase{"foreign at-rest key",
                                     "data is incomplete or cannot be parsed"},
                      UnreadableCase{"cut short", "data is incomplete or cannot be parsed"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) {
        // Test names may hold only letters, digits and underscores, so "foreign at-rest key"
        // becomes foreign_at_rest_key.
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(SharedTokensTest, SaveRefusesToWriteSecretsWithoutAtRestKeys) {
    auto store = loadStore();
    Token t;
    ASSERT_TRUE(store->createSharedToken(alice, "", "m", 0, 0, "", t).success);
    wipeAtRestKeys();
    // The save fails as a whole: no file appears, not even one without the secrets.
    EXPECT_FALSE(store->save());
    EXPECT_FALSE(fs::exists(tokensFile()));
    setAtRestKeys(11);
    EXPECT_TRUE(store->save());  // still marked changed
    EXPECT_TRUE(fs::exists(tokensFile()));
}

} // namespace
} // namespace vq

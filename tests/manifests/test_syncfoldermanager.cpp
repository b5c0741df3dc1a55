// The sync-folder registry: pair keys against an independent FNV-1a, registering, validating,
// updating and removing watch and sync folders with every refusal, the path index, expiry, the
// 10,000-folder limit, and the state file (save, reload, damaged files, failed writes).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/clock.h"
#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "server/manifests/syncfoldermanager.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;

// The damaged-file tests spell this SID out as literal text inside their JSON, so changing the
// value here means changing it there too, or the lookups under ALICE find nothing.
constexpr const char* ALICE = "S-1-22-1-1001";
constexpr const char* BOB = "S-1-22-1-1002";
// Microseconds since the Unix epoch: 4102444800 seconds times 1,000,000. It lies above 32 bits, so
// the reload test would also notice an expiry time cut to a narrower type.
constexpr u64 FAR_FUTURE = 4102444800000000;   // 2100-01-01

// Short forms of the calls: watch pairs pull (direction 0) or push (1); sync pairs are two-way.
struct Registry {
    // Each test gets its own manager, but the path index behind isSyncFolderPath is shared by the
    // whole process, so its state is not tied to one Registry.
    SyncFolderManager m;
    std::string error;

    // The message is cleared first, so that a check on error sees the text of this call and not
    // one left by an earlier refusal. The name "local" and the description "desc" are fixed, and
    // tests compare against both.
    bool add(const char* user, const std::string& path, const std::string& uid,
             const std::string& remoteUser, const std::string& remotePath, bool pull, bool sync,
             u64 expiry = 0, const std::string& remoteName = "remote") {
        error.clear();
        return m.registerSyncFolder(user, path, "local", uid, remoteUser, remoteName, remotePath,
                                    "desc", expiry, pull, sync, error);
    }
    // With checkUserWatch set, a watch pair is matched by its key alone; without it, pull must
    // also agree with the stored direction. A plain mismatch returns false and leaves error empty.
    bool validate(const char* user, const std::string& path, const std::string& uid,
                  const std::string& remoteUser, const std::string& remotePath, bool pull,
                  bool sync, bool checkUserWatch = false) {
        error.clear();
        return m.validateSyncFolder(user, path, uid, remoteUser, remotePath, pull, sync,
                                    checkUserWatch, error);
    }
    // True means that the pair is not there afterwards, which includes the case where it was not
    // there before. Only asking for the wrong kind of folder is refused with a message.
    bool remove(const char* user, const std::string& path, const std::string& uid,
                const std::string& remoteUser, const std::string& remotePath, bool sync) {
        error.clear();
        return m.unregisterSyncFolder(user, path, uid, remoteUser, remotePath, sync, error);
    }
    // Looks the folder up in a fresh copy of the registry and returns a pointer into that copy, or
    // null when the user or the path is absent. The next call replaces the copy, so use or drop
    // the pointer before calling again. Later changes to the manager do not show through it.
    const SyncFolderEntry* entry(const std::string& user, const std::string& path) {
        folders = m.folders();
        auto u = folders.find(user);
        if (u == folders.end())
            return nullptr;
        auto e = u->second.find(path);
        return e == u->second.end() ? nullptr : &e->second;
    }
    // Holds the copy that entry() points into. As a local variable in entry() it would be gone
    // before the caller could read the result.
    SyncFolderManager::Folders folders;
};

// Fills just the three texts that make up the key. The other fields keep their defaults, which is
// enough for syncFolderPairKey.
SyncFolderPair pairOf(const std::string& uid, const std::string& userId, const std::string& path) {
    SyncFolderPair p;
    p.uid = uid;
    p.userId = userId;
    p.path = path;
    return p;
}

// The expected keys come from a Python script, so a mistake in the C++ hash cannot hide in its own
// expectation. These keys are stored in the state file, so a changed hash would no longer match
// the keys already saved there.
TEST(SyncFolderPairKey, MatchesAnIndependentSignExtendingFnv1a) {
    struct Case {
        const char* name;
        std::string uid, userId, path;
    };
    // The third case carries bytes of 0x80 and above, the ones for which sign extension changes
    // the result. The letter e is written as \x65 because a plain e after \xa9 would be read as
    // another hex digit of that escape.
    const std::vector<Case> cases = {
        {"empty", "", "", ""},
        {"ascii", "0123456789abcdef01234567", "S-1-22-1-1000", "/data/in"},
        {"high", "uid", "\xc3\xa9l\xc3\xa8ve", "/donn\xc3\xa9\x65s/\xff\x80"},
    };
    // The texts go to Python as hex, so empty input and bytes that are not valid UTF-8 arrive
    // unchanged. They are joined without a separator, as the key requires.
    std::map<std::string, std::string> in;
    for (const Case& c : cases) {
        const std::string all = c.uid + c.userId + c.path;
        in[c.name] = qvtest::hex(reinterpret_cast<const u8*>(all.data()), all.size());
    }
    // A byte of 0x80 or more is widened as a signed char: 0xC3 becomes 0xFFFFFFFFFFFFFFC3, so the
    // XOR also flips the upper 56 bits. Python integers do not wrap, hence the explicit reduction
    // modulo 2^64. Empty input leaves the start value cbf29ce484222325.
    const std::string script =
        "for name, data in I.items():\n"
        "    h = 0xcbf29ce484222325\n"
        "    for b in data:\n"
        "        h ^= b if b < 0x80 else b | 0xFFFFFFFFFFFFFF00\n"
        "        h = (h * 0x100000001b3) % (1 << 64)\n"
        "    out(name, h.to_bytes(8, 'big'))\n";
    const auto expected = qvtest::runPythonOnHexLines("", script, in);
    for (const Case& c : cases) {
        // The key is laid out with its highest byte first, shifting by 56 for byte 0 down to 0 for
        // byte 7, to match to_bytes(8, 'big') whatever the byte order of the machine.
        const u64 key = syncFolderPairKey(pairOf(c.uid, c.userId, c.path));
        u8 bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<u8>(key >> (56 - 8 * i));
        EXPECT_EQ(expected.at(c.name), qvtest::hex(bytes, 8)) << c.name;
    }
    // Direction, names, description and expiry stay out of the key; boundaries between the
    // three texts do not count.
    SyncFolderPair a = pairOf("ab", "c", "/p"), b = pairOf("a", "bc", "/p");
    // Both pairs join to "abc/p". The fields set from here on differ from those of a, so equal
    // keys show that none of them is hashed.
    b.direction = 2;
    b.username = "x";
    b.description = "y";
    b.expiryTime = 5;
    EXPECT_EQ(syncFolderPairKey(a), syncFolderPairKey(b));
}

TEST(SyncFolderManager, WatchFoldersTakeManyPairsAndRefuseDuplicatesWhateverTheirDirection) {
    Registry r;
    EXPECT_FALSE(isSyncFolderPath("/w/one"));
    // The last argument is the remote name stored with the pair. The refusals below quote it,
    // which tells the stored pair from the rejected one.
    ASSERT_TRUE(r.add(ALICE, "/w/one", "uidA", "ru", "/r", true, false, 0, "first")) << r.error;
    EXPECT_TRUE(isSyncFolderPath("/w/one"));
    EXPECT_FALSE(isSyncFolderPath("/w/one/")) << "exact text only";
    EXPECT_FALSE(isSyncFolderPath("/W/one"));
    // Another remote uid gives another key, so the pair joins the existing folder instead of being
    // refused.
    ASSERT_TRUE(r.add(ALICE, "/w/one", "uidB", "ru", "/r", false, false)) << r.error;

    // The same remote uid, user and path again, pushing this time.
    EXPECT_FALSE(r.add(ALICE, "/w/one", "uidA", "ru", "/r", false, false, 0, "second"));
    // The text ends in "first", the name of the pair already stored, and not in "second", the name
    // in the refused request.
    EXPECT_EQ("Remote folder has already connected to this watch folder on user: first", r.error);
    // Texts that only move the boundary between uid and user make the same key.
    EXPECT_FALSE(r.add(ALICE, "/w/one", "uid", "Aru", "/r", true, false));
    // "uid" + "Aru" + "/r" and "uidA" + "ru" + "/r" both join to "uidAru/r", so the registry takes
    // them for the same remote folder.
    EXPECT_EQ("Remote folder has already connected to this watch folder on user: first", r.error);

    const SyncFolderEntry* e = r.entry(ALICE, "/w/one");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(SyncFolderEntry::Type_Watch, e->type);
    // Two pairs after four calls: neither refusal left anything behind. The pull direction checked
    // below also shows that the refused push did not overwrite the stored pair.
    EXPECT_EQ(2u, e->watchFolders.size());
    const u64 pullKey = syncFolderPairKey(pairOf("uidA", "ru", "/r"));
    ASSERT_EQ(1u, e->watchFolders.count(pullKey));
    EXPECT_EQ(0, e->watchFolders.at(pullKey).direction);
    EXPECT_EQ(1, e->watchFolders.at(syncFolderPairKey(pairOf("uidB", "ru", "/r"))).direction);
    EXPECT_EQ("local", e->username);
    EXPECT_EQ(ALICE, e->userId);
}

TEST(SyncFolderManager, KindsOfFolderDoNotMix) {
    Registry r;
    ASSERT_TRUE(r.add(ALICE, "/s", "u", "ru", "/r", false, true));
    ASSERT_TRUE(r.add(ALICE, "/w", "u", "ru", "/r", true, false));
    struct Case {
        const char* path;
        bool sync;
        const char* addError;
        const char* validateError;
        const char* removeError;
    };
    // A null text marks a call that is allowed for that kind of folder, so it is not made.
    // Removing "/s" as a sync folder would succeed and spoil the count at the end.
    const Case cases[] = {
        {"/s", false, "Cannot add remote watch folder to an existing sync folder.",
         "Cannot validate remote watch folder from an existing sync folder.",
         "Cannot remove remote watch folder from an existing sync folder."},
        {"/s", true, "Cannot add remote sync folder to an existing sync folder.", nullptr,
         nullptr},
        {"/w", true, "Cannot add remote sync folder to an existing watch folder.",
         "Cannot validate remote sync folder from an existing watch folder.",
         "Cannot remove remote sync folder from an existing watch folder."},
    };
    for (const Case& c : cases) {
        // The uid "other" makes this a new pair, so the refusal comes from the kind of folder and
        // not from a duplicate. A sync folder holds one pair and therefore refuses a second even
        // when the kinds agree.
        EXPECT_FALSE(r.add(ALICE, c.path, "other", "ru", "/r", true, c.sync)) << c.path;
        EXPECT_EQ(c.addError, r.error) << c.path;
        if (c.validateError) {
            // The pair named here is the registered one, so its key would match; the mismatch of
            // kinds has to be found before any key is compared.
            EXPECT_FALSE(r.validate(ALICE, c.path, "u", "ru", "/r", true, c.sync)) << c.path;
            EXPECT_EQ(c.validateError, r.error) << c.path;
        }
        if (c.removeError) {
            EXPECT_FALSE(r.remove(ALICE, c.path, "u", "ru", "/r", c.sync)) << c.path;
            EXPECT_EQ(c.removeError, r.error) << c.path;
        }
    }
    EXPECT_EQ(2u, r.m.entryCount()) << "refusals change nothing";
    EXPECT_EQ(1u, r.entry(ALICE, "/w")->watchFolders.size());
}

TEST(SyncFolderManager, ValidationMatchesKeyAndDirection) {
    Registry r;
    ASSERT_TRUE(r.add(ALICE, "/w", "u", "ru", "/r", true, false));   // pulls
    ASSERT_TRUE(r.add(ALICE, "/s", "u", "ru", "/r", false, true));
    struct Case {
        const char* path;
        const char* uid;
        bool pull, sync, checkUserWatch;
        bool expected;
    };
    // The first three rows use the same pair and vary just pull and checkUserWatch. The rows with
    // uid "x" show that checkUserWatch relaxes the direction but not the key.
    const Case cases[] = {
        {"/w", "u", true, false, false, true},
        {"/w", "u", false, false, false, false},   // pushing: wrong direction
        {"/w", "u", false, false, true, true},     // the key alone
        {"/w", "x", true, false, true, false},
        {"/s", "u", false, true, false, true},
        {"/s", "x", false, true, true, false},
        {"/none", "u", true, false, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, r.validate(ALICE, c.path, c.uid, "ru", "/r", c.pull, c.sync,
                                         c.checkUserWatch))
            << c.path << " " << c.uid << " pull " << c.pull << " check " << c.checkUserWatch;
        EXPECT_EQ("", r.error) << "these answers carry no message";
    }
    // Folders are looked up under the local user first, so a path and pair registered by ALICE do
    // not validate for BOB.
    EXPECT_FALSE(r.validate(BOB, "/w", "u", "ru", "/r", true, false)) << "another local user";
}

TEST(SyncFolderManager, UpdateSetsWhatIsGivenAndKeepsTheKey) {
    Registry r;
    ASSERT_TRUE(r.add(ALICE, "/w", "u", "ru", "/r", true, false));
    ASSERT_TRUE(r.add(ALICE, "/s", "u", "ru", "/r", false, true, 100));
    const u64 key = syncFolderPairKey(pairOf("u", "ru", "/r"));
    // updateSyncFolder is called on the manager directly, because Registry has no short form for
    // it. The pull flag before error picks the pair to change; the optional values after it are
    // the new direction, description and expiry, and std::nullopt leaves a field as it is.
    std::string error;

    // Direction 1 (push) does not match the pulling pair.
    EXPECT_FALSE(r.m.updateSyncFolder(ALICE, "/w", "u", "ru", "/r", false, false, error, 1,
                                      std::nullopt, std::nullopt));
    EXPECT_EQ("Cannot find the matching sync folder to update.", error);
    ASSERT_TRUE(r.m.updateSyncFolder(ALICE, "/w", "u", "ru", "/r", true, false, error, 1,
                                     std::string("new"), std::nullopt));
    // The reference points into the copy held by r.folders. It is valid until the next r.entry()
    // call further down, and it is not used after that.
    const SyncFolderPair& w = r.entry(ALICE, "/w")->watchFolders.at(key);
    EXPECT_EQ(1, w.direction);
    EXPECT_EQ("new", w.description);
    EXPECT_EQ(0u, w.expiryTime);
    // The direction is not part of the key, so the updated pair stays under the same key and now
    // answers to a push request.
    EXPECT_TRUE(r.validate(ALICE, "/w", "u", "ru", "/r", false, false)) << "now pushing";

    // A sync folder keeps direction 2.
    ASSERT_TRUE(r.m.updateSyncFolder(ALICE, "/s", "u", "ru", "/r", false, true, error, 0,
                                     std::nullopt, u64(777)));
    const SyncFolderPair& s = r.entry(ALICE, "/s")->syncFolder;
    // The update asked for direction 0 and succeeded. The request for another direction is passed
    // over for a sync folder, not reported as an error.
    EXPECT_EQ(2, s.direction);
    EXPECT_EQ(777u, s.expiryTime);
    EXPECT_EQ("desc", s.description);

    // A wrong uid on an existing folder and a path that does not exist give the same message, so a
    // caller cannot tell the two cases apart by it.
    for (const char* path : {"/s", "/none"}) {
        error.clear();
        EXPECT_FALSE(r.m.updateSyncFolder(ALICE, path, "x", "ru", "/r", false, true, error,
                                          std::nullopt, std::string("z"), std::nullopt));
        EXPECT_EQ("Cannot find the matching sync folder to update.", error) << path;
    }
}

TEST(SyncFolderManager, RemovalDropsPairsFoldersUsersAndIndexItems) {
    Registry r;
    ASSERT_TRUE(r.add(ALICE, "/shared", "u1", "ru", "/r", true, false));
    ASSERT_TRUE(r.add(ALICE, "/shared", "u2", "ru", "/r", true, false));
    // The same path under a second user is a separate folder in the registry but shares its text
    // in the path index, so the index item must last until both users have let go of it.
    ASSERT_TRUE(r.add(BOB, "/shared", "u1", "ru", "/r", true, false));
    ASSERT_TRUE(r.add(ALICE, "/sync", "u", "ru", "/r", false, true));

    // Nothing there: true, no change.
    EXPECT_TRUE(r.remove("S-1-22-1-9", "/shared", "u1", "ru", "/r", false));
    EXPECT_TRUE(r.remove(ALICE, "/shared", "nope", "ru", "/r", false));
    // The unknown uid returned true above, so the count is what proves that neither of the two
    // real pairs was taken in its place.
    EXPECT_EQ(2u, r.entry(ALICE, "/shared")->watchFolders.size());

    ASSERT_TRUE(r.remove(ALICE, "/shared", "u1", "ru", "/r", false));
    ASSERT_TRUE(r.remove(ALICE, "/shared", "u2", "ru", "/r", false));
    EXPECT_EQ(nullptr, r.entry(ALICE, "/shared")) << "the last pair takes the folder";
    EXPECT_TRUE(isSyncFolderPath("/shared")) << "bob still has it";
    ASSERT_TRUE(r.remove(BOB, "/shared", "u1", "ru", "/r", false));
    EXPECT_FALSE(isSyncFolderPath("/shared"));
    EXPECT_EQ(0u, r.m.folders().count(BOB)) << "a user without folders goes";

    // A sync folder goes whatever pair the request names.
    EXPECT_TRUE(isSyncFolderPath("/sync"));
    // Neither uid, user nor path matches the registered pair, yet the folder goes: it holds a
    // single pair, so the local path alone decides.
    ASSERT_TRUE(r.remove(ALICE, "/sync", "other", "x", "/y", true));
    EXPECT_FALSE(isSyncFolderPath("/sync"));
    EXPECT_TRUE(r.m.folders().empty());
}

TEST(SyncFolderManager, RemoveByTokenAndResetEmptyRegistryAndIndex) {
    Registry r;
    ASSERT_TRUE(r.add(ALICE, "/a1", "u", "ru", "/r", true, false));
    ASSERT_TRUE(r.add(ALICE, "/a2", "u", "ru", "/r", false, true));
    ASSERT_TRUE(r.add(BOB, "/b", "u", "ru", "/r", true, false));
    // Keyed by SID texts: a token's text names nobody.
    EXPECT_TRUE(r.m.removeByToken("Xk3tokentext"));
    EXPECT_EQ(3u, r.m.entryCount());
    // Removing by SID drops watch and sync folders of that user alike, together with their index
    // items, and leaves BOB's folder in place.
    EXPECT_TRUE(r.m.removeByToken(ALICE));
    EXPECT_FALSE(isSyncFolderPath("/a1"));
    EXPECT_FALSE(isSyncFolderPath("/a2"));
    EXPECT_TRUE(isSyncFolderPath("/b"));
    r.m.reset();
    EXPECT_FALSE(isSyncFolderPath("/b"));
    EXPECT_EQ(0u, r.m.entryCount());
    // True stands for a change that still has to be saved. Without that mark the emptied registry
    // would not reach the state file, and the old folders would return at the next start.
    EXPECT_TRUE(r.m.garbageCollect()) << "reset leaves a change to save";
}

// Kept at namespace scope because the clock hook takes a plain function pointer, which cannot
// carry the time as a captured value.
u64 sWallNow = 0;
u64 fakeWall() { return sWallNow; }

TEST(SyncFolderManager, GarbageCollectionExpiresSyncFoldersOnly) {
    Registry r;
    sWallNow = 1'000'000'000;
    w4::setClockSourcesForTest(nullptr, &fakeWall);
    // The comparison is strict: an expiry one unit before the current time is past, while one
    // equal to it is kept. Zero means no expiry. The watch folder below has expiry 1, long past,
    // and is kept because of its kind.
    ASSERT_TRUE(r.add(ALICE, "/past", "u", "ru", "/r", false, true, sWallNow - 1));
    ASSERT_TRUE(r.add(ALICE, "/now", "u", "ru", "/r", false, true, sWallNow));
    ASSERT_TRUE(r.add(ALICE, "/never", "u", "ru", "/r", false, true, 0));
    ASSERT_TRUE(r.add(ALICE, "/watch", "u", "ru", "/r", true, false, 1));
    r.m.save();   // no state directory: nothing happens, and the change stays marked
    EXPECT_TRUE(r.m.garbageCollect());

    SyncFolderManager fresh;
    EXPECT_FALSE(fresh.garbageCollect()) << "nothing changed, nothing removed";

    // The fake time has not moved since the first collection, so nothing new expires here. The
    // result is still true because no save has cleared the mark, which shows that collecting does
    // not clear it.
    const bool changed = r.m.garbageCollect();
    w4::setClockSourcesForTest(nullptr, nullptr);
    EXPECT_TRUE(changed);
    EXPECT_EQ(nullptr, r.entry(ALICE, "/past"));
    EXPECT_FALSE(isSyncFolderPath("/past"));
    for (const char* kept : {"/now", "/never", "/watch"}) {
        EXPECT_NE(nullptr, r.entry(ALICE, kept)) << kept;
        EXPECT_TRUE(isSyncFolderPath(kept)) << kept;
    }
}

TEST(SyncFolderManager, TheTenThousandthFolderIsTheLast) {
    Registry r;
    // Runs one time less than the limit, for 9,999 folders, so "/last" takes the final place. The
    // folders alternate between two users because the limit counts the whole registry and not each
    // user.
    for (size_t i = 0; i + 1 < SyncFolderManager::MAX_ENTRIES; ++i)
        ASSERT_TRUE(r.add(i % 2 ? ALICE : BOB, "/f" + std::to_string(i), "u", "ru", "/r", true,
                          false));
    ASSERT_TRUE(r.add(ALICE, "/last", "u", "ru", "/r", true, false));
    EXPECT_EQ(SyncFolderManager::MAX_ENTRIES, r.m.entryCount());
    EXPECT_FALSE(r.add(BOB, "/more", "u", "ru", "/r", false, true));
    EXPECT_EQ("The server is not able to add more sync folders.", r.error);
    // This pair would only join an existing folder and add no new one. It is refused all the same,
    // because the limit is checked before the folder is looked up.
    EXPECT_FALSE(r.add(ALICE, "/last", "u2", "ru", "/r", true, false)) << "counted first";
    EXPECT_EQ("The server is not able to add more sync folders.", r.error);
    EXPECT_FALSE(isSyncFolderPath("/more"));
    // Removing one folder brings the count to 9,999, and the registration refused above then
    // succeeds; the limit leaves no lasting block.
    ASSERT_TRUE(r.remove(ALICE, "/last", "u", "ru", "/r", false));
    EXPECT_TRUE(r.add(BOB, "/more", "u", "ru", "/r", false, true)) << r.error;
}

TEST(SyncFolderManager, ConcurrentRegistrationsStopAtTheLimit) {
    Registry r;
    // Fills 9,936 folders and leaves 64 places. The threads then make 8 × 64 = 512 attempts on
    // different paths, so they compete for the last places for as long as the test can arrange.
    for (size_t i = 0; i + 64 < SyncFolderManager::MAX_ENTRIES; ++i)
        ASSERT_TRUE(r.add(ALICE, "/f" + std::to_string(i), "u", "ru", "/r", true, false));
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&r, &go, t] {
            // Threads spin here until the flag is set, so that they begin together instead of one
            // finishing before the next has started.
            while (go.load() == 0) {
            }
            for (int i = 0; i < 64; ++i) {
                // Each thread writes to its own string. The short form r.add would have all
                // threads write to the one r.error, which is a data race.
                std::string error;
                (void)r.m.registerSyncFolder(BOB, "/t" + std::to_string(t) + "-" +
                                             std::to_string(i), "local", "u", "ru", "remote",
                                             "/r", "", 0, true, false, error);
            }
        });
    }
    go = 1;
    for (std::thread& t : threads)
        t.join();
    // Exactly the limit: counting and inserting have to happen under one lock. If they were
    // separate, several threads could see the last free place and all take it.
    EXPECT_EQ(SyncFolderManager::MAX_ENTRIES, r.m.entryCount());
}

TEST(SyncFolderManager, TheIndexFollowsConcurrentChangesOfOneFolder) {
    Registry r;
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&r, &go] {
            while (go.load() == 0) {
            }
            // One pair for all: a folder one thread creates, another may remove at once.
            const std::string uid = "u";
            for (int i = 0; i < 2000; ++i) {
                std::string error;
                (void)r.m.registerSyncFolder(ALICE, "/busy", "local", uid, "ru", "remote", "/r",
                                             "", 0, true, false, error);
                (void)r.m.unregisterSyncFolder(ALICE, "/busy", uid, "ru", "/r", false, error);
            }
        });
    }
    go = 1;
    for (std::thread& t : threads)
        t.join();
    // Each thread ends with a removal, so whichever registration comes last is still followed by
    // one, and the folder must be gone once all threads have joined.
    EXPECT_EQ(0u, r.m.entryCount());
    // Fails if the index is updated apart from the registry, since a late insertion by one thread
    // could then land after the removal by another.
    EXPECT_FALSE(isSyncFolderPath("/busy")) << "no index item outlives its folder";
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary
// directory. The "state" directory inside it is not made here, which lets tests cover its absence.
class SyncFolderStateTest : public ::testing::Test {
protected:
    // Must be the name that the manager itself uses inside the directory given to initialize(),
    // because the tests plant and inspect the file there.
    std::string file() const { return dir.path() + "/state/syncfolder_state.json"; }
    // Mode 0600 is the one that save() produces. A failed assertion here ends just this helper;
    // the calling test goes on with the failure recorded.
    void writeState(const std::string& text) {
        fs::create_directories(dir.path() + "/state");
        qvtest::writeFile(file(), text);
        ASSERT_EQ(0, ::chmod(file().c_str(), 0600));
    }
    qvtest::TempDir dir;
};

TEST_F(SyncFolderStateTest, SaveAndReloadKeepEverything) {
    // Worked out from the three texts and not read back from the manager, so it can be used to
    // check the key in the file as well as the one after the reload.
    const u64 pullKey = syncFolderPairKey(pairOf("u1", "ru", "/r1"));
    {
        Registry r;
        r.m.initialize(dir.path() + "/state");
        ASSERT_TRUE(r.add(ALICE, "/w", "u1", "ru", "/r1", true, false, 5, "first"));
        ASSERT_TRUE(r.add(ALICE, "/w", "u2", "ru", "/r2", false, false));
        ASSERT_TRUE(r.add(BOB, "/s\xc3\xa9", "u3", "ru", "/r3", false, true, FAR_FUTURE));
        r.m.save();
        struct stat st;
        ASSERT_EQ(0, ::stat(file().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        // False, unlike after the registrations alone: a successful save clears the mark.
        EXPECT_FALSE(r.m.garbageCollect()) << "saved";
    }
    // The index is process-wide: empty it, so that the reload must rebuild it.
    SyncFolderManager().reset();
    EXPECT_FALSE(isSyncFolderPath("/w"));

    // The file's shape: keys in order, the pair key as decimal text.
    w4::JsonReader reader(true);
    ASSERT_EQ(0u, readJsonFile(file(), reader));
    const w4::JsonNode& w = reader.root()["watchFolder"][ALICE]["/w"];
    ASSERT_TRUE(w.isMapping());
    const w4::JsonNode* pair = w["watchFolders"].find(std::to_string(pullKey));
    ASSERT_NE(nullptr, pair);
    const std::string text = qvtest::readFile(file());
    const std::vector<std::string> order = {"\"type\"", "\"userId\"", "\"username\"",
                                            "\"localPath\"", "\"watchFolders\"",
                                            "\"direction\"", "\"uid\"", "\"path\"",
                                            "\"description\"", "\"expiryTime\"",
                                            "\"syncFolder\""};
    size_t at = 0;
    // Each search starts where the previous key was found, so a key out of order is reported as
    // missing. The quotes belong to the search text; without them "path" would need care against
    // longer names that contain it.
    for (const std::string& key : order) {
        const size_t next = text.find(key, at);
        ASSERT_NE(std::string::npos, next) << key << " after offset " << at;
        at = next;
    }

    Registry again;
    qvtest::LogCapture log;
    again.m.initialize(dir.path() + "/state");
    // A complete file loads silently. Any message would mean that some part had been rejected,
    // even if the entries checked below were present.
    EXPECT_TRUE(log.texts().empty());
    const SyncFolderEntry* e = again.entry(ALICE, "/w");
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(2u, e->watchFolders.size());
    EXPECT_EQ("first", e->watchFolders.at(pullKey).username);
    EXPECT_EQ(5u, e->watchFolders.at(pullKey).expiryTime);
    const SyncFolderEntry* s = again.entry(BOB, "/s\xc3\xa9");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(SyncFolderEntry::Type_Sync, s->type);
    EXPECT_EQ(2, s->syncFolder.direction);
    EXPECT_EQ(FAR_FUTURE, s->syncFolder.expiryTime);
    EXPECT_TRUE(isSyncFolderPath("/w")) << "the index is rebuilt";
    EXPECT_TRUE(isSyncFolderPath("/s\xc3\xa9"));
    EXPECT_FALSE(again.m.garbageCollect()) << "a load is no change";
    EXPECT_TRUE(again.validate(ALICE, "/w", "u2", "ru", "/r2", false, false));
}

TEST_F(SyncFolderStateTest, DamagedFilesLoadAsIncompleteAndAreKeptAside) {
    const std::string pair =
        R"({"direction": 0, "uid": "u", "userId": "ru", "username": "n", "path": "/r",)"
        R"( "description": "", "expiryTime": 0})";
    const std::string noExpiry =
        R"({"direction": 0, "uid": "u", "userId": "ru", "username": "n", "path": "/r",)"
        R"( "description": ""})";
    // Wraps the two given texts, without checking them, in an otherwise complete document with one
    // user and one folder "/a", so that each row damages a single spot.
    auto doc = [](const std::string& watchFolders, const std::string& sync) {
        return std::string(R"({"watchFolder": {"S-1-22-1-1001": {"/a": {"type": 0, )") +
               R"("userId": "S-1-22-1-1001", "username": "l", "localPath": "/a", )" +
               R"("watchFolders": )" + watchFolders + R"(, "syncFolder": )" + sync + "}}}}";
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // The decimal key in the fifth row is 2^64, one more than a u64 can hold, and must be rejected
    // instead of wrapping to 0. The third row shows that an incomplete sync pair counts as damage
    // even when the watch pairs are a valid empty mapping.
    const Case cases[] = {
        {"no watchFolder", R"({"other": {}})"},
        {"pair without expiryTime", doc(R"({"1": )" + noExpiry + "}", pair)},
        {"sync pair without expiryTime", doc("{}", noExpiry)},
        {"key not decimal", doc(R"({"12x": )" + pair + "}", pair)},
        {"key beyond 64 bits", doc(R"({"18446744073709551616": )" + pair + "}", pair)},
        {"watchFolders not a mapping", doc("[]", pair)},
        {"user not a mapping", R"({"watchFolder": {"S-1-22-1-1001": 3}})"},
        {"syntax", R"({"watchFolder": )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeState(c.text);
        qvtest::LogCapture log;
        Registry r;
        r.m.initialize(dir.path() + "/state");
        bool logged = false;
        for (const std::string& line : log.texts())
            logged |= line.find("Failed to load sync folders: data is incomplete or cannot be "
                                "parsed") != std::string::npos;
        EXPECT_TRUE(logged);

        // The next save must not replace what could not be read.
        ASSERT_TRUE(r.add(BOB, "/new", "u", "ru", "/r", true, false));
        r.m.save();
        size_t kept = 0;
        for (const auto& item : fs::directory_iterator(dir.path() + "/state")) {
            const std::string name = item.path().filename().string();
            // The name continues after the prefix, so just the beginning is compared. The content
            // must equal the damaged text byte for byte, and the file is removed so that the next
            // row counts from zero again.
            if (name.rfind("syncfolder_state.json.damaged-", 0) == 0) {
                EXPECT_EQ(c.text, qvtest::readFile(item.path().string()));
                fs::remove(item.path());
                ++kept;
            }
        }
        EXPECT_EQ(1u, kept);
        Registry reloaded;
        reloaded.m.initialize(dir.path() + "/state");
        // The explicit load gives the result code that initialize() does not hand to the test; 0
        // shows that the save left a complete file where the damaged one had been.
        EXPECT_EQ(0u, reloaded.m.load());
        EXPECT_NE(nullptr, reloaded.entry(BOB, "/new"));
    }
    // The largest key is fine.
    writeState(doc(R"({"18446744073709551615": )" + pair + "}", pair));
    SyncFolderManager m;
    m.initialize(dir.path() + "/state");
    EXPECT_EQ(0u, m.load());
    // ~u64(0) is 18446744073709551615, the largest value accepted. The pair is found under the
    // number written in the file.
    EXPECT_EQ(1u, m.folders().at(ALICE).at("/a").watchFolders.count(~u64(0)));
}

// One entry that does not read costs only itself: the rest loads, the file is kept aside, and
// the next save puts what loaded back under the file's name.
TEST_F(SyncFolderStateTest, ADamagedEntryCostsOnlyItself) {
    const std::string pair =
        R"({"direction": 0, "uid": "u", "userId": "ru", "username": "n", "path": "/r",)"
        R"( "description": "", "expiryTime": 0})";
    // Builds the whole value for one user, a mapping with a single folder. Passing "[]" for the
    // watch pairs breaks that folder alone and keeps the document valid JSON.
    auto entry = [&](const char* user, const char* path, const std::string& watchFolders) {
        return std::string("{\"") + path + R"(": {"type": 0, "userId": ")" + user +
               R"(", "username": "l", "localPath": ")" + path + R"(", "watchFolders": )" +
               watchFolders + R"(, "syncFolder": )" + pair + "}}";
    };
    const std::string text = std::string(R"({"watchFolder": {")") + ALICE + "\": " +
                             entry(ALICE, "/a", "{}") + ", \"" + BOB + "\": " +
                             entry(BOB, "/b", "[]") + "}}";
    writeState(text);
    {
        qvtest::LogCapture log;
        Registry r;
        r.m.initialize(dir.path() + "/state");
        // Set although ALICE's folder did load: one unreadable entry is enough to mark the state
        // as damaged.
        EXPECT_TRUE(r.m.unreadableStateAtStart());
        EXPECT_NE(nullptr, r.entry(ALICE, "/a"));
        EXPECT_EQ(nullptr, r.entry(BOB, "/b"));
        EXPECT_TRUE(isSyncFolderPath("/a"));
        // Counted before any save, so the copy is put aside while loading and does not depend on a
        // later change.
        size_t kept = 0;
        for (const auto& item : fs::directory_iterator(dir.path() + "/state")) {
            if (item.path().filename().string().rfind("syncfolder_state.json.damaged-", 0) == 0) {
                EXPECT_EQ(text, qvtest::readFile(item.path().string()));
                ++kept;
            }
        }
        EXPECT_EQ(1u, kept);
        // Nothing was registered since the load, yet this save has to write. Otherwise ALICE's
        // folder would be missing at the next start, as the reload below would show.
        r.m.save();
    }
    Registry reloaded;
    reloaded.m.initialize(dir.path() + "/state");
    EXPECT_EQ(0u, reloaded.m.load());
    EXPECT_NE(nullptr, reloaded.entry(ALICE, "/a"));
}

TEST_F(SyncFolderStateTest, MissingFileAndEmptyDirectory) {
    {
        qvtest::LogCapture log;
        SyncFolderManager m;
        m.initialize(dir.path() + "/state");
        ASSERT_EQ(1u, log.texts().size());
        EXPECT_NE(std::string::npos,
                  log.texts()[0].find("Failed to load sync folders: file does not exist"));
        // Loading again gives the not-found code, which differs from the 0 returned further down
        // for an empty state directory, where there is nothing to look for.
        EXPECT_EQ(u32(JsonFileResult_NotFound), m.load());
        std::string error;
        ASSERT_TRUE(m.registerSyncFolder(ALICE, "/x", "l", "u", "ru", "r", "/r", "", 0, true,
                                         false, error));
        m.save();   // makes the missing directory
        EXPECT_TRUE(fs::exists(file()));
    }
    // An empty state directory reads and writes nothing.
    SyncFolderManager m;
    m.initialize("");
    EXPECT_EQ(0u, m.load());
    EXPECT_TRUE(m.folders().empty());
}

TEST_F(SyncFolderStateTest, AFailedSaveIsRetried) {
    Registry r;
    r.m.initialize(dir.path() + "/state");
    ASSERT_TRUE(r.add(ALICE, "/a", "u", "ru", "/r", true, false));
    {
        qvtest::LogCapture log;
        // Makes the write fail with an I/O error until it is set back to 0. The setting is not
        // tied to this manager, so it is undone before the next save.
        setJsonFileSyncFailureForTest(EIO);
        r.m.save();
        setJsonFileSyncFailureForTest(0);
    }
    // A failed save must leave no file under the real name, since a partial one would be read as
    // the state at the next start.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(r.m.garbageCollect()) << "still to be saved";
    r.m.save();
    ASSERT_TRUE(fs::exists(file()));
    SyncFolderManager again;
    again.initialize(dir.path() + "/state");
    EXPECT_EQ(1u, again.entryCount());
}

TEST_F(SyncFolderStateTest, AStateDirectoryThatCannotBeMadeKeepsTheChange) {
    // A regular file in the place of a parent directory makes creating "blocker/state" fail for
    // any user, including root, which a test based on permissions could not ensure.
    qvtest::writeFile(dir.path() + "/blocker", "");
    Registry r;
    {
        // Takes the messages of the failed load, so that the count of one below covers just what
        // save() logs.
        qvtest::LogCapture quiet;
        r.m.initialize(dir.path() + "/blocker/state");
    }
    ASSERT_TRUE(r.add(ALICE, "/a", "u", "ru", "/r", true, false));
    qvtest::LogCapture log;
    r.m.save();
    ASSERT_EQ(1u, log.texts().size());
    EXPECT_NE(std::string::npos,
              log.texts()[0].find("Sync folder could not be serialized: Cannot create directory"));
    // The change stays marked after the failed save, so a later save can still write it once the
    // directory can be made.
    EXPECT_TRUE(r.m.garbageCollect());
}

} // namespace
} // namespace vq

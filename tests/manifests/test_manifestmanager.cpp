// The manifest store: ids, collection bodies, access by owner, token session and wrangler,
// references and garbage collection, saves and what a restart brings back, a failed write
// retried, the token store's callbacks, and saves racing changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/clock.h"
#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "server/manifests/manifestmanager.h"
#include "server/users/atrest.h"
#include "server/users/superusers.h"
#include "support/logcapture.h"
#include "support/statedamage.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

using Record = ManifestManager::RecordPtr;

constexpr u64 INSTANCE = 0x0123456789abcdeeull;

std::atomic<u64> sMonotonic{0};
u64 fakeMonotonic() { return sMonotonic.load(); }

ino_t inodeOf(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The ids named by an index file, in order.
std::vector<std::string> indexIds(const fs::path& index) {
    w4::JsonReader reader(false);
    EXPECT_TRUE(reader.parse(qvtest::readFile(index.string()), 1));
    std::vector<std::string> ids;
    for (const w4::JsonNode* item : reader.root()["manifests"].items()) {
        std::string id;
        (void)item->get("manifestId", id);
        ids.push_back(id);
    }
    return ids;
}

class ManifestManagerTest : public testusers::UserStateTest {
protected:
    void SetUp() override {
        UserStateTest::SetUp();
        src = fs::canonical(sources.path());
        qvtest::writeFile((src / "a").string(), "aaa");
        fs::create_directories(src / "sub");
        qvtest::writeFile((src / "sub/b").string(), "bbbb");
        owner = User::makeProcessUser(RootPath());
        ASSERT_TRUE(owner->authenticate(""));
        ASSERT_FALSE(owner->hasPermission(Permission_Wrangler));
    }
    void TearDown() override {
        w4::setClockSourcesForTest(nullptr, nullptr);
        setJsonFileSyncFailureForTest(0);
        (void)revertThreadImpersonation();
        UserStateTest::TearDown();
    }

    fs::path manifestsDir() const { return fs::path(state.path()) / "manifests"; }
    fs::path indexFile() const { return manifestsDir() / "manifests.json"; }
    fs::path listFile(const std::string& id) const {
        return manifestsDir() / id.substr(0, 2) / (id + ".json");
    }

    // Creates a manifest of the source tree for `user` and runs its collection body here.
    std::string make(ManifestManager& store, const User::Ptr& user,
                     std::vector<ManifestMaker::SourceMapping> mappings = {},
                     RequestHandlerResult* result = nullptr) {
        if (mappings.empty())
            mappings = {{src.string(), "/d", {}, {}}};
        std::string id;
        QueuedRequest queued;
        Response r = store.createManifest(user, mappings, {}, 0, &id, 0, &queued);
        EXPECT_TRUE(r.success) << r.message;
        EXPECT_TRUE(queued.requestData);
        EXPECT_EQ(queued.requestData->state(), RequestDataBase::State_Init);
        RequestHandlerResult ran = queued.handler();
        if (result)
            *result = ran;
        return id;
    }
    Record get(ManifestManager& store, const std::string& id, bool acquire = false) {
        Record record;
        Response r = store.getManifest(owner, id, record, ManifestManager::Access_Normal, acquire);
        EXPECT_TRUE(r.success) << r.message;
        return record;
    }

    qvtest::TempDir state;
    qvtest::TempDir sources;
    fs::path src;
    User::Ptr owner;
};

// A manifest in use is saved with its file lists; a second save writes nothing; after a
// restart the same id, owner, user data, totals and lists are back with references 0, and the
// next save drops it from the index and removes its file.
TEST_F(ManifestManagerTest, SavesAndRestoresAcrossARestart) {
    std::string id;
    std::string unused;
    ManifestMaker::FileLists lists;
    {
        ManifestManager store(INSTANCE);
        ASSERT_TRUE(store.init(state.path()).success);
        id = make(store, owner);
        EXPECT_TRUE(std::regex_match(id, std::regex("0123456789abcdee10[0-9a-f]{14}"))) << id;
        unused = make(store, owner);
        EXPECT_NE(id, unused);

        Record record = get(store, id, true);
        EXPECT_EQ(record->doneState(), ManifestManager::Status_Complete);
        EXPECT_EQ(record->totalFiles, 2u);
        EXPECT_EQ(record->totalSize, 7u);
        EXPECT_EQ(record->references, 1u);
        lists = record->files;
        Record changed;
        ASSERT_TRUE(store.updateUserData(owner, id, "k", "v", changed).success);
        ASSERT_TRUE(store.updateUserData(owner, id, "gone", "x", changed).success);
        ASSERT_TRUE(store.deleteUserData(owner, id, "gone", changed).success);

        ASSERT_TRUE(store.save());
        EXPECT_EQ(indexIds(indexFile()), std::vector<std::string>{id});
        EXPECT_TRUE(fs::exists(listFile(id)));
        EXPECT_FALSE(fs::exists(listFile(unused)));
        const ino_t before = inodeOf(indexFile());
        ASSERT_TRUE(store.save());
        EXPECT_EQ(inodeOf(indexFile()), before);
    }

    // The index entry, member by member.
    w4::JsonReader reader(false);
    ASSERT_TRUE(reader.parse(qvtest::readFile(indexFile().string()), 1));
    const w4::JsonNode& entry = reader.root()["manifests"][0];
    std::string text;
    EXPECT_TRUE(entry.get("userName", text) && text == owner->getUserName());
    EXPECT_TRUE(entry.get("userId", text) && text == owner->getSid().toString());
    u32 number = 0;
    EXPECT_TRUE(entry.get("state", number) && number == 1);
    std::map<std::string, std::string> userData;
    EXPECT_TRUE(entry.get("userData", userData));
    EXPECT_EQ(userData, (std::map<std::string, std::string>{{"k", "v"}}));

    ManifestManager restarted(INSTANCE + 2);
    ASSERT_TRUE(restarted.init(state.path()).success);
    Record back = get(restarted, id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->doneState(), ManifestManager::Status_Complete);
    EXPECT_EQ(back->ownerName, owner->getUserName());
    EXPECT_EQ(back->ownerSid, owner->getSid());
    EXPECT_EQ(back->userData, userData);
    EXPECT_EQ(back->totalFiles, 2u);
    EXPECT_EQ(back->totalSize, 7u);
    EXPECT_EQ(back->files.lists, lists.lists);
    EXPECT_EQ(back->references, 0u);
    Record none;
    Response missing = restarted.getManifest(owner, unused, none, 0, false);
    EXPECT_EQ(missing.code, static_cast<u32>(ErrorType_ManifestNotFound));
    EXPECT_EQ(missing.message, "Could not access manifest '" + unused + "': Manifest not found.");

    ASSERT_TRUE(restarted.save());
    EXPECT_TRUE(indexIds(indexFile()).empty());
    EXPECT_FALSE(fs::exists(listFile(id)));
}

// Names of the files under dir that begin with prefix.
std::vector<std::string> startingWith(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(dir))
        if (item.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(item.path().string());
    return out;
}

// A damaged file list or index entry costs only its own manifest, a damaged index only the
// index: each is kept aside byte for byte, and nothing is removed for want of references at
// that start, not even the manifests that nothing holds.
TEST_F(ManifestManagerTest, ADamagedFileCostsOnlyItsOwnManifest) {
    std::string kept;
    std::string hit;
    {
        ManifestManager store(INSTANCE);
        ASSERT_TRUE(store.init(state.path()).success);
        kept = make(store, owner);
        hit = make(store, owner);
        ASSERT_TRUE(store.acquireManifest(kept).success);
        ASSERT_TRUE(store.acquireManifest(hit).success);
        ASSERT_TRUE(store.save());
    }
    ASSERT_LT(kept, hit);  // the index names them in this order
    const std::string index = qvtest::readFile(indexFile().string());
    const std::string keptList = qvtest::readFile(listFile(kept).string());
    const std::string hitList = qvtest::readFile(listFile(hit).string());

    struct Row {
        std::string name;
        fs::path file;                        // the damaged file
        std::function<std::string()> damage;  // its bytes afterwards
        std::string gone;                     // the manifest that does not load
        bool otherLoads;                      // the other one does
    };
    std::vector<Row> rows;
    // The first entry, so that what follows it must still load.
    rows.push_back({"entry with a bad total", indexFile(), [&] {
                        std::string text = index;
                        const size_t at = text.find("\"totalSize\"");
                        text.replace(at, strlen("\"totalSize\""), "\"totalSize\":\"x\",\"was\"");
                        qvtest::writeFile(indexFile().string(), text);
                        return text;
                    },
                    kept, true});
    for (const qvtest::StateDamageRow& d : qvtest::kStateDamages) {
        rows.push_back({std::string("file list, ") + d.name, listFile(kept),
                        [&, kind = d.kind] { return qvtest::damageStateFile(listFile(kept).string(), kind); },
                        kept, true});
        rows.push_back({std::string("index, ") + d.name, indexFile(),
                        [&, kind = d.kind] { return qvtest::damageStateFile(indexFile().string(), kind); },
                        kept, false});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.name.find("other owner") != std::string::npos && ::geteuid() != 0)
            GTEST_SKIP() << "the other-owner rows need root";  // the last two rows
        fs::remove_all(manifestsDir());
        fs::create_directories(listFile(hit).parent_path());
        qvtest::writeFile(indexFile().string(), index);
        qvtest::writeFile(listFile(kept).string(), keptList);
        qvtest::writeFile(listFile(hit).string(), hitList);
        for (const fs::path& f : {indexFile(), listFile(kept), listFile(hit)})
            ASSERT_EQ(0, ::chmod(f.c_str(), 0600));
        const std::string damaged = row.damage();

        ManifestManager restarted(INSTANCE + 2);
        {
            qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
            ASSERT_TRUE(restarted.init(state.path()).success);
        }
        EXPECT_TRUE(restarted.unreadableStateAtStart());
        EXPECT_TRUE(restarted.keepsUnreferenced());
        const std::string& other = row.gone == kept ? hit : kept;
        Record record;
        EXPECT_FALSE(restarted.getManifest(owner, row.gone, record, 0, false).success);
        EXPECT_EQ(row.otherLoads, restarted.getManifest(owner, other, record, 0, false).success);

        const auto check = [&] {
            const std::string dir = row.file.parent_path().string();
            const auto aside = startingWith(dir, row.file.filename().string() + ".damaged-");
            ASSERT_EQ(1u, aside.size());
            EXPECT_EQ(damaged, qvtest::readFile(aside[0]));
            if (row.file != indexFile()) {
                // The index goes aside too: it names the manifest the live one no longer does.
                const auto indexAside = startingWith(manifestsDir(), "manifests.json.damaged-");
                ASSERT_EQ(1u, indexAside.size());
                EXPECT_EQ(index, qvtest::readFile(indexAside[0]));
            }
            EXPECT_TRUE(fs::exists(listFile(other)));
            if (row.file != listFile(row.gone)) {
                EXPECT_TRUE(fs::exists(listFile(row.gone)));
            }
            EXPECT_EQ(row.otherLoads ? std::vector<std::string>{other} : std::vector<std::string>{},
                      indexIds(indexFile()));
        };
        check();
        // Unreferenced now, and still nothing goes.
        EXPECT_FALSE(restarted.garbageCollect(0, true));
        ASSERT_TRUE(restarted.save());
        check();
    }
}

// Who may see, list and delete which manifest. A refusal looks exactly like an unknown id.
TEST_F(ManifestManagerTest, AccessListingAndDeletion) {
    User::Ptr other = User::makeTrustedUser("nobody", w4::WinSID::forUid(65534));
    if (!other->authenticate(""))
        GTEST_SKIP() << "the account nobody cannot be logged on here";
    auto tokenUser = [this](const std::string& session) {
        User::Ptr u = User::makeTokenUser(owner->getUserName(), owner->getSid(),
                                          SharedTokenSessionId{"TOKEN", session}, RootPath(),
                                          Permission_Default);
        EXPECT_TRUE(u->authenticate(""));
        return u;
    };
    User::Ptr sessionA = tokenUser("A");
    User::Ptr sessionB = tokenUser("B");
    User::Ptr wrangler = User::makeProcessUser(RootPath());
    ASSERT_TRUE(wrangler->authenticate(""));
    wrangler->addPermissions(Permission_Wrangler);
    User::Ptr loggedOff = User::makeNamedUser("nobody");

    ManifestManager store(INSTANCE);
    const std::string mine = make(store, owner);
    const std::string ofA = make(store, sessionA);
    const u32 ok = ErrorType_Success;
    const u32 notFound = ErrorType_ManifestNotFound;
    struct Case {
        const char* label;
        User::Ptr who;
        std::string id;
        u32 mode;
        u32 code;
    };
    const Case cases[] = {
        {"the owner", owner, mine, 0, ok},
        {"the owner, a manifest of its token login", owner, ofA, 0, ok},
        {"the creating session", sessionA, ofA, 0, ok},
        {"another session", sessionB, ofA, 0, notFound},
        {"another session with a download token for it", sessionB, ofA, 1, ok},
        {"a session, the password login's manifest", sessionA, mine, 0, notFound},
        {"another account", other, mine, 0, notFound},
        {"a wrangler", wrangler, ofA, 0, ok},
        {"no logon", loggedOff, mine, 0, ErrorType_NotAuthenticated},
        {"no user", nullptr, mine, 0, ErrorType_NotAuthenticated},
        {"an unknown id", owner, "0123456789abcdee1000000000000999", 0, notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Record record;
        Response r = store.getManifest(c.who, c.id, record, c.mode, false);
        EXPECT_EQ(r.code, c.code) << r.message;
        EXPECT_EQ(bool(record), c.code == ok);
        if (c.code == notFound) {
            EXPECT_EQ(r.message, "Could not access manifest '" + c.id + "': Manifest not found.");
        }
    }

    auto listed = [&](const User::Ptr& who) {
        std::vector<std::string> ids;
        EXPECT_TRUE(store.listManifestIds(who, ids).success);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<std::string> both = {mine, ofA};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(listed(owner), both);
    EXPECT_EQ(listed(wrangler), both);
    EXPECT_EQ(listed(sessionA), std::vector<std::string>{ofA});
    EXPECT_TRUE(listed(sessionB).empty());
    EXPECT_TRUE(listed(other).empty());

    EXPECT_EQ(store.deleteManifest(other, mine).code, notFound);
    Record held = get(store, mine);
    ASSERT_TRUE(store.deleteManifest(owner, mine).success);
    EXPECT_EQ(store.deleteManifest(owner, mine).code, notFound);
    EXPECT_EQ(listed(owner), std::vector<std::string>{ofA});
    EXPECT_EQ(held->manifestId, mine);  // a record handed out outlives its removal
}

// References count transfers and tokens; the garbage collector takes finished, unreferenced,
// old manifests (all of them when forced) and never one still being collected.
TEST_F(ManifestManagerTest, ReferencesAndGarbageCollection) {
    sMonotonic = 1000000;
    w4::setClockSourcesForTest(&fakeMonotonic, nullptr);
    ManifestManager store(INSTANCE);
    ASSERT_TRUE(store.init(state.path()).success);

    const std::string complete = make(store, owner);
    RequestHandlerResult failedResult;
    const std::string failed = make(store, owner, {{src.string() + "/none", "/d", {}, {}}},
                                    &failedResult);
    EXPECT_EQ(failedResult.response.code, static_cast<u32>(ErrorType_OperationFailed));
    EXPECT_EQ(failedResult.response.message, "No such file or directory: " + src.string() +
                                                 "/none.");
    EXPECT_EQ(get(store, failed)->doneState(), ManifestManager::Status_Error);
    EXPECT_EQ(get(store, failed)->errorMessage, failedResult.response.message);
    std::string pending;
    ASSERT_TRUE(store.createManifest(owner, {}, {}, 0, &pending, 0, nullptr).success);
    const std::string held = make(store, owner);
    ASSERT_TRUE(store.acquireManifest(held).success);

    // A release at 0 changes nothing: the manifest is not written.
    ASSERT_TRUE(store.releaseManifest(complete).success);
    EXPECT_EQ(get(store, complete)->references, 0u);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(indexIds(indexFile()), std::vector<std::string>{held});
    EXPECT_EQ(store.releaseManifest("0123456789abcdee1000000000000999").code,
              static_cast<u32>(ErrorType_ManifestNotFound));

    EXPECT_FALSE(store.garbageCollect(60, false));
    sMonotonic += 61 * 1000000ull;
    EXPECT_TRUE(store.garbageCollect(60, false));
    Record gone;
    EXPECT_FALSE(store.getManifest(owner, complete, gone, 0, false).success);
    EXPECT_FALSE(store.getManifest(owner, failed, gone, 0, false).success);
    EXPECT_TRUE(get(store, pending));
    EXPECT_TRUE(get(store, held));

    // Forced: an unreferenced one goes at once, the referenced and the pending ones stay.
    const std::string fresh = make(store, owner);
    EXPECT_TRUE(store.garbageCollect(3600, true));
    EXPECT_FALSE(store.getManifest(owner, fresh, gone, 0, false).success);
    EXPECT_FALSE(store.garbageCollect(3600, true));
    EXPECT_TRUE(get(store, pending));
    ASSERT_TRUE(store.releaseManifest(held).success);
    EXPECT_TRUE(store.garbageCollect(0, true));
    EXPECT_TRUE(get(store, pending));
}

// The collection body's failures, and the user checks.
TEST_F(ManifestManagerTest, CollectionFailuresAndUserChecks) {
    ManifestManager store(INSTANCE);
    RequestHandlerResult result;
    std::string id;
    QueuedRequest queued;
    ASSERT_TRUE(store.createManifest(owner, {}, {}, 0, &id, 0, &queued).success);
    result = queued.handler();
    // The body ran as the user and left the thread as it found it.
    EXPECT_EQ(threadImpersonatedUserName(), "");
    EXPECT_EQ(result.response.message, "No files provided.");
    EXPECT_EQ(result.response.code, static_cast<u32>(ErrorType_OperationFailed));
    Record record = get(store, id);
    EXPECT_EQ(record->doneState(), ManifestManager::Status_Error);
    EXPECT_EQ(record->status, ManifestManager::Status_Error);

    EXPECT_EQ(store.createManifest(User::makeNamedUser("nobody"), {}, {}, 0, &id, 0, nullptr).code,
              static_cast<u32>(ErrorType_NotAuthenticated));
    EXPECT_EQ(store.createManifest(nullptr, {}, {}, 0, &id, 0, nullptr).message,
              "User is not authorized.");
}

// A FIFO, a link back to the tree's root and two links that point at each other do not fail
// the manifest: it completes with the two files, and the record keeps what was passed over.
TEST_F(ManifestManagerTest, OddEntriesInTheTreeDoNotFailTheManifest) {
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(".", (src / "sub/root").c_str()), 0);
    ASSERT_EQ(::symlink("y", (src / "x").c_str()), 0);
    ASSERT_EQ(::symlink("x", (src / "y").c_str()), 0);
    ManifestManager store(INSTANCE);
    RequestHandlerResult result;
    std::string id;
    QueuedRequest queued;
    ASSERT_TRUE(store.createManifest(owner, {{src.string(), "/d", {}, {}}}, {},
                                     ManifestMaker::SymlinkOptions_Follow, &id, 0, &queued)
                    .success);
    result = queued.handler();
    EXPECT_TRUE(result.response.success) << result.response.message;
    Record record = get(store, id);
    EXPECT_EQ(record->doneState(), ManifestManager::Status_Complete) << record->errorMessage;
    EXPECT_EQ(record->totalFiles, 2u);
    EXPECT_EQ(record->totalSize, 7u);
    std::vector<std::string> skipped;
    for (const ManifestMaker::SkippedEntry& e : record->files.skipped)
        skipped.push_back(e.path);
    std::sort(skipped.begin(), skipped.end());
    const std::string p = src.string();
    EXPECT_EQ(skipped, (std::vector<std::string>{p + "/fifo", p + "/sub/root", p + "/x",
                                                 p + "/y"}));
}

// No state directory: nothing is loaded or written, and everything else works.
TEST_F(ManifestManagerTest, WithoutStateDirectory) {
    ManifestManager store(INSTANCE);
    ASSERT_TRUE(store.init("").success);
    const std::string id = make(store, owner);
    ASSERT_TRUE(store.acquireManifest(id).success);
    EXPECT_TRUE(store.save());
    EXPECT_FALSE(fs::exists(manifestsDir()));
    EXPECT_EQ(get(store, id)->totalFiles, 2u);
}

// A file-list file that could not be written is written by the next save, and the index never
// names a manifest without one, so the restart finds it.
TEST_F(ManifestManagerTest, FailedFileListWriteIsWrittenAgain) {
    std::string id;
    {
        ManifestManager store(INSTANCE);
        ASSERT_TRUE(store.init(state.path()).success);
        id = make(store, owner);
        ASSERT_TRUE(store.acquireManifest(id).success);
        setJsonFileSyncFailureForTest(EIO);
        EXPECT_FALSE(store.save());
        setJsonFileSyncFailureForTest(0);
        EXPECT_FALSE(fs::exists(indexFile()));
        ASSERT_TRUE(store.save());
        EXPECT_TRUE(fs::exists(listFile(id)));
    }
    ManifestManager restarted(INSTANCE + 2);
    ASSERT_TRUE(restarted.init(state.path()).success);
    EXPECT_EQ(get(restarted, id)->totalFiles, 2u);
}

// The token store takes a reference on each download token's manifest at its load and drops
// it when the token goes: the manifest stays in the index exactly as long.
TEST_F(ManifestManagerTest, TokenStoreCallbacksAcquireAndRelease) {
    u8 key[AT_REST_KEY_SIZE];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<u8>(3 + i);
    setAtRestTableKey(key);
    setAtRestServerKey(key);
    std::string id;
    std::string token;
    {
        ManifestManager store(INSTANCE);
        ASSERT_TRUE(store.init(state.path()).success);
        SharedTokenManager tokens;
        ASSERT_TRUE(tokens.load(state.path(), false, false, store.tokenAcquireCallback()).success);
        id = make(store, owner);
        ASSERT_TRUE(store.acquireManifest(id).success);
        SharedTokenManager::Token made;
        Response r = tokens.createSharedToken(owner, "", id, 0, 0, "", made);
        ASSERT_TRUE(r.success) << r.message;
        token = made.token;
        ASSERT_TRUE(tokens.save());
        ASSERT_TRUE(store.save());
    }
    ManifestManager store(INSTANCE + 2);
    ASSERT_TRUE(store.init(state.path()).success);
    EXPECT_EQ(get(store, id)->references, 0u);
    SharedTokenManager tokens;
    tokens.setReleaseManifestCallback(store.tokenReleaseCallback());
    ASSERT_TRUE(tokens.load(state.path(), false, false, store.tokenAcquireCallback()).success);
    EXPECT_EQ(get(store, id)->references, 1u);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(indexIds(indexFile()), std::vector<std::string>{id});

    std::string released;
    ASSERT_TRUE(tokens.deleteToken(owner, token, SharedTokenManager::DownloadToken, &released)
                    .success);
    EXPECT_EQ(released, id);
    EXPECT_EQ(get(store, id)->references, 0u);
    ASSERT_TRUE(store.save());
    EXPECT_TRUE(indexIds(indexFile()).empty());
    wipeAtRestKeys();
}

// Saves from two threads while references come and go and a collection finishes on a third:
// the last save leaves an index whose every manifest loads.
TEST_F(ManifestManagerTest, SavesRaceChanges) {
    ManifestManager store(INSTANCE);
    ASSERT_TRUE(store.init(state.path()).success);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(make(store, owner));
    std::string late;
    QueuedRequest queued;
    ASSERT_TRUE(store.createManifest(owner, {{src.string(), "/d", {}, {}}}, {}, 0, &late, 0,
                                     &queued).success);
    Record lateRecord = get(store, late);
    ASSERT_TRUE(store.acquireManifest(late).success);

    std::atomic<bool> stop{false};
    std::thread collector([&] {
        resetThreadImpersonationName();
        (void)queued.handler();
    });
    auto saver = [&] {
        while (!stop)
            (void)store.save();
    };
    std::thread s1(saver);
    std::thread s2(saver);
    for (int round = 0; round < 200; ++round) {
        const std::string& id = ids[round % ids.size()];
        ASSERT_TRUE(store.acquireManifest(id).success);
        Record r;
        ASSERT_TRUE(store.updateUserData(owner, id, "round", std::to_string(round), r).success);
        if (round % 3 == 0) {
            ASSERT_TRUE(store.releaseManifest(id).success);
        }
    }
    // Once done shows, the collection's results may be read.
    while (lateRecord->doneState() == 0)
        std::this_thread::yield();
    EXPECT_EQ(lateRecord->totalFiles, 2u);
    collector.join();
    stop = true;
    s1.join();
    s2.join();
    ASSERT_TRUE(store.save());

    ManifestManager restarted(INSTANCE + 2);
    ASSERT_TRUE(restarted.init(state.path()).success);
    std::vector<std::string> saved = indexIds(indexFile());
    EXPECT_EQ(saved.size(), ids.size() + 1);
    for (const std::string& id : saved) {
        Record back = get(restarted, id);
        ASSERT_TRUE(back) << id;
        EXPECT_EQ(back->totalFiles, 2u);
        Record now = get(store, id);
        EXPECT_EQ(back->userData, now->userData) << id;
    }
}

} // namespace
} // namespace vq

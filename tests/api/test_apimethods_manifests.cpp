// The manifest methods over a real connection: a tree collected and read back, explicit
// entries kept or refused (the first bad one in destination order decides), a sandboxed
// account's entries that leave its root, the wait (heartbeats, a deletion, the client
// speaking), listing with before/after/limit, who may see what (another account, a download
// token's holder), the permission checks and the two events.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "server/events/eventlog.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;
using apitest::jsonText;
using apitest::keysOf;
using apitest::Reply;
using apitest::request;

// The three manifest bits without Permission_Wrangler, so an account holding just this word is
// limited to its own manifests. The access test adds the wrangler bit to the same word to show the
// difference.
constexpr Permission kManifestWord =
    Permission_ManifestCreate | Permission_ManifestRead | Permission_ManifestDelete;
// The word a download token's holder gets. The owner holds it too, because the access test creates
// a download token in the owner's name.
constexpr Permission kDownloadTokenWord =
    Permission(SharedTokenManager::DOWNLOAD_TOKEN_PERMISSIONS);

// The text in `more` goes into the object as it stands, so it has to begin with a comma: ",
// \"limit\": 3" gives {"manifestId": "...", "limit": 3}. The id is quoted and escaped here, so
// callers pass it bare.
std::string idParams(const std::string& id, const std::string& more = "")
{
    return "{\"manifestId\": " + jsonText(id) + more + "}";
}

// The ids of a manifest listing, in its order.
std::vector<std::string> manifestIdsOf(const Reply& r)
{
    // A reply without an array as its result gives an empty vector, the same as an empty listing,
    // so r.success is what tells the two apart.
    std::vector<std::string> ids;
    if (r.ret() && r.ret()->IsArray())
        for (const auto& m : r.ret()->GetArray())
            ids.emplace_back(m["manifestId"].GetString());
    return ids;
}

// The size is what the tests add up; the content is filler. Parent directories are made first
// because an ofstream does not create them, and the temporary stream closes at the end of its
// statement, so the bytes are on disk before a collection looks for them.
void writeFile(const fs::path& path, size_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << std::string(bytes, 'q');
}

// The connection's user is one of the accounts the test prepared ("test.become").
class ManifestMethodsTest : public ::testing::Test {
protected:
    // The order matters: the manifest manager is ready and "test.become" is registered before the
    // server runs, so no connection can arrive ahead of either. The manifest collector is not
    // started here; the one test that needs it starts and stops it itself.
    void SetUp() override
    {
        ASSERT_TRUE(server.mgr.mManifestManager.init("").success);
        (void)server.mgr.registerCommand(
            "test.become", [this](const apitest::Input& in, apitest::Output& out,
                                  const APIServer::AliveProbe&) {
                std::string name;
                (void)in.parameters->getRequired("user", name);
                // The handler reads the same map the test fills through addUser, hence the lock.
                // An unknown name makes operator[] insert an empty pointer, which would then
                // become the connection's user, so addUser has to come before connectAs.
                std::lock_guard<std::mutex> lock(mUsersMutex);
                APIManager::connectionData(in).user = mUsers[name];
                out.message = "became " + name;
                return true;
            });
        server.run();
        // Links in the temporary directory's own path are resolved here, so the links met below
        // the root are just those a test makes. The symlink and sandbox tests depend on that.
        root = fs::canonical(tmp.path());
        addUser("owner", apitest::userWithWord(kManifestWord | kDownloadTokenWord));
    }

    // A second call with the same name replaces the account for later "test.become" calls;
    // connections that took the earlier pointer keep it.
    void addUser(const std::string& name, const User::Ptr& user)
    {
        std::lock_guard<std::mutex> lock(mUsersMutex);
        mUsers[name] = user;
    }
    User::Ptr userNamed(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mUsersMutex);
        return mUsers[name];
    }

    // No password logon takes place: "test.become" puts the prepared account straight into the
    // connection's data. The ASSERTs need a void function, and a failing one leaves just this
    // helper, with the test going on after it.
    void connectAs(apitest::RawClient& c, const std::string& name)
    {
        ASSERT_TRUE(c.connect(server.port()));
        const Reply r = c.call(request("test.become", "{\"user\": " + jsonText(name) + "}"));
        ASSERT_TRUE(r.success) << r.text;
    }

    // Ten files in three directories and one empty directory: 11 entries of 55 bytes.
    fs::path makeTree()
    {
        // File number i holds i bytes, so the sizes add up to 1+2+...+10 = 55. f1 to f4 lie in src
        // itself, f5 to f7 in "one" and f8 to f10 in "one/two". Tests rely on these counts and
        // places, for example the three files under "one/two".
        const fs::path src = root / "src";
        for (int i = 1; i <= 10; ++i)
            writeFile(src / (i <= 4 ? "" : i <= 7 ? "one" : "one/two") / ("f" + std::to_string(i)),
                      static_cast<size_t>(i));
        // A directory with nothing in it becomes an entry of its own with size 0, whereas "one"
        // and "one/two" show up just through their files. That makes ten files and one directory,
        // 11 entries.
        fs::create_directories(src / "empty");
        return src;
    }

    // Keeps the connection's processor busy so that a collection queued now stays pending.
    static void holdProcessor(apitest::RawClient& c, u32 ms)
    {
        // The answer comes back while the work is still running, so the caller can go on sending
        // requests on the same connection during the hold. The time has to outlast whatever the
        // test wants to see while the manifest is pending.
        const Reply r = c.call(request("test.async", "{\"ms\": " + std::to_string(ms) + "}"));
        ASSERT_TRUE(r.success) << r.text;
    }

    // Success here means the request was accepted, not that the sources could be read:
    // "/nonexistent" passes too, and its failure shows later in the record. EXPECT is used since a
    // function returning a value cannot hold an ASSERT.
    static std::string createFrom(apitest::RawClient& c, const std::string& params)
    {
        const Reply r = c.call(request("send.createManifest", params));
        EXPECT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Manifest requested.");
        return r.stringAt("manifestId");
    }

    // Blocks until the manifest is no longer pending or the wait is refused. A collection that
    // failed still gives a successful reply, with "error" as its status, so callers check the
    // status or the totals as well as r.success.
    static Reply waitFor(apitest::RawClient& c, const std::string& id)
    {
        return c.call(request("send.waitForManifest", idParams(id)), 60000);
    }

    apitest::Server server{false};
    qvtest::TempDir tmp;
    fs::path root;

private:
    // Guards mUsers, which the test's thread fills while the server's command handler looks
    // accounts up.
    std::mutex mUsersMutex;
    std::map<std::string, User::Ptr> mUsers;
};

// The members of a manifest record in the order the answer gives them. The comparison is between
// vectors, so a new, dropped or moved member fails it.
const std::vector<std::string> kRecordKeys = {
    "manifestId", "owner",  "ownerToken", "ownerTokenSession", "status", "errorMessage",
    "totalFiles", "totalSize", "processing", "userData"};

// One manifest through its whole life: pending behind other work of its connection, waited
// for with heartbeats, its files listed whole and limited, then deleted.
TEST_F(ManifestMethodsTest, TreeCollectedWaitedListedAndDeleted)
{
    const fs::path src = makeTree();
    apitest::RawClient c;
    connectAs(c, "owner");

    // The hold has to outlast the create call and the two reads after it, all of which expect a
    // pending manifest, and then leave enough time for at least one heartbeat during the wait. A
    // much shorter hold would let the collection finish first and make these checks depend on
    // timing.
    holdProcessor(c, 2500);
    Reply r = c.call(request("send.createManifest",
                             "{\"fileMappings\": {" + jsonText(src.string()) + ": \"dest\"}}"));
    ASSERT_TRUE(r.success) << r.text;
    const std::string id = r.stringAt("manifestId");
    // An id is 32 lowercase hexadecimal digits. find_first_not_of gives npos when no other
    // character occurs.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(keysOf(*r.ret()), kRecordKeys);
    EXPECT_EQ(r.stringAt("status"), "pending");
    EXPECT_EQ(r.stringAt("owner"), userNamed("owner")->getUserName());
    EXPECT_TRUE((*r.ret())["processing"].IsTrue());
    // The totals stay null until the collection is complete, so a client can tell "not known yet"
    // from an empty manifest with a total of 0.
    EXPECT_TRUE((*r.ret())["totalFiles"].IsNull());
    EXPECT_TRUE((*r.ret())["totalSize"].IsNull());

    // A pending manifest refuses to list its files but can still have its state read, so the two
    // calls give different results for the same id at the same moment.
    r = c.call(request("send.getManifestFiles", idParams(id)));
    EXPECT_EQ(r.errorType, "InvalidParameterFormat") << r.text;
    EXPECT_EQ(r.message, "Manifest " + id + " has not been successfully processed.");
    r = c.call(request("send.getManifest", idParams(id)));
    EXPECT_EQ(r.message, "Manifest state read.");
    EXPECT_EQ(r.stringAt("status"), "pending");

    // Cleared so that the check below counts just the heartbeats of this wait. Their number
    // depends on how much of the hold is left, so the test asks for at least one rather than an
    // exact count.
    c.heartbeats = 0;
    r = waitFor(c, id);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "");
    EXPECT_GE(c.heartbeats, 1);
    EXPECT_EQ(r.stringAt("status"), "complete");
    // Ten files and the empty directory make 11, and the directory adds nothing to the 55 bytes.
    // "totalFiles" therefore counts entries, not regular files alone.
    EXPECT_EQ(r.u64At("totalFiles"), 11u);
    EXPECT_EQ(r.u64At("totalSize"), 55u);
    EXPECT_TRUE((*r.ret())["processing"].IsFalse());

    // A limit of 0 means the same as no limit, and one above the number of entries gives them all:
    // 40 still lists 11. The expected size comes first in the ASSERT because files[0] is read
    // right after it.
    for (const auto& [limit, expected] :
         std::vector<std::pair<std::string, size_t>>{{"", 11}, {", \"limit\": 0", 11},
                                                     {", \"limit\": 1", 1},
                                                     {", \"limit\": 3", 3},
                                                     {", \"limit\": 40", 11}}) {
        r = c.call(request("send.getManifestFiles", idParams(id, limit)));
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Manifest files read.");
        EXPECT_EQ(r.stringAt("manifestId"), id);
        const rapidjson::Value& files = (*r.ret())["fileMappings"];
        ASSERT_EQ(files.Size(), expected) << limit;
        EXPECT_EQ(keysOf(files[0]),
                  (std::vector<std::string>{"srcPath", "destPath", "fileSize", "modificationTime",
                                            "isEmptyDir", "executable"}));
        u64 size = 0;
        for (const auto& e : files.GetArray()) {
            const std::string dest = e["destPath"].GetString();
            // Searching backwards from position 0 can match at the very start or not at all, so a
            // result of 0 means the destination begins with "dest/".
            EXPECT_EQ(dest.rfind("dest/", 0), 0u) << dest;
            size += e["fileSize"].GetUint64();
        }
        // Just the whole list has a fixed sum. A limited one holds part of it: three entries come
        // to at most 8+9+10 = 27 bytes, and which three they are is left open here.
        if (expected == 11) {
            EXPECT_EQ(size, 55u);
        }
    }

    r = c.call(request("send.deleteManifest", idParams(id)));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.message, "Manifest deleted.");
    // The four methods share one look-up failure and its text. Deleting a second time is among
    // them: it is refused like any other use of an id that is gone, not passed over in silence.
    const std::string gone = "Could not access manifest '" + id + "': Manifest not found.";
    for (const char* method : {"send.getManifest", "send.deleteManifest", "send.waitForManifest",
                               "send.getManifestFiles"}) {
        r = c.call(request(method, idParams(id)));
        EXPECT_EQ(r.errorType, "ManifestNotFound") << method << r.text;
        EXPECT_EQ(r.message, gone) << method;
    }
}

// A client that closes right after createManifest, its collection still queued behind other
// work of the connection, finds the record complete from its next connection: the collection
// moves to the server's collector instead of being dropped with the connection's queue.
TEST_F(ManifestMethodsTest, CollectionQueuedWhenItsConnectionClosesStillRuns)
{
    // The fixture leaves the collector stopped, and without its thread nothing would run the
    // collection handed over when the connection closes, so the wait below would not see it
    // complete.
    ASSERT_TRUE(server.mgr.mManifestCollector.startSingleThread("manifests"));
    const fs::path src = makeTree();
    std::string id;
    {
        // The block ends the client's life, and with it the connection, while the 1000 ms hold
        // still has the processor busy. The collection is then certain to be queued rather than
        // running or done, as long as the create call returns within the hold.
        apitest::RawClient c;
        connectAs(c, "owner");
        holdProcessor(c, 1000);
        id = createFrom(c, "{\"fileMappings\": {" + jsonText(src.string()) + ": \"dest\"}}");
    }
    // A new connection of the same account can wait for the manifest: access goes by the account,
    // not by the connection that made it.
    apitest::RawClient other;
    connectAs(other, "owner");
    const Reply r = waitFor(other, id);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.stringAt("status"), "complete");
    EXPECT_EQ(r.u64At("totalFiles"), 11u);
    server.mgr.mManifestCollector.stop();
}

// Explicit entries are kept as stated, a bare source text is walked, and what getManifestFiles
// lists can be sent back as "mappings" and gives the same entries.
TEST_F(ManifestMethodsTest, ExplicitEntriesKeptAndListedEntriesSentBack)
{
    const fs::path src = makeTree();
    apitest::RawClient c;
    connectAs(c, "owner");
    // An object states an entry outright, and none of the "/no/..." sources exist, so completion
    // shows they are not looked up on disk. Backslashes in source and destination become slashes:
    // "out\\dir" is listed as "out/dir". The bare text under "tree" is a directory to walk, which
    // gives f8, f9 and f10.
    const std::string id = createFrom(
        c, "{\"mappings\": {"
           "\"out\\\\dir\": {\"src\": \"/no\\\\dir\", \"flags\": 2, \"size\": 0, \"mtimeus\": 9},"
           "\"out/exe\": {\"src\": \"/no/exe\", \"size\": 4, \"access\": \"x\", \"mtimeus\": 7},"
           "\"out/plain\": {\"src\": \"/no/plain\", \"size\": 6, \"flags\": 4},"
           "\"tree\": " + jsonText((src / "one" / "two").string()) + "}}");
    Reply r = waitFor(c, id);
    ASSERT_EQ(r.stringAt("status"), "complete") << r.text;
    EXPECT_EQ(r.u64At("totalFiles"), 6u);  // three in the tree, three stated

    r = c.call(request("send.getManifestFiles", idParams(id)));
    ASSERT_TRUE(r.success) << r.text;
    const rapidjson::Value& files = (*r.ret())["fileMappings"];
    // These pointers lead into the document owned by r. They are used again for the last
    // comparison, so r must not be assigned again in this test; the later replies go into
    // variables of their own for that reason.
    std::map<std::string, const rapidjson::Value*> byDest;
    for (const auto& e : files.GetArray())
        byDest[e["destPath"].GetString()] = &e;
    ASSERT_EQ(byDest.size(), 6u) << r.text;
    // Looking up an absent destination with operator[] would insert a null pointer, and the lines
    // below would then dereference it, so presence is checked first.
    ASSERT_TRUE(byDest.count("out/dir") && byDest.count("out/exe") && byDest.count("out/plain"))
        << r.text;
    // Flag 2 marks a directory, and its time comes back as given: "mtimeus" 9 is listed as
    // "modificationTime" 9. The executable mark below comes from "access": "x", not from the
    // flags.
    const rapidjson::Value& dir = *byDest["out/dir"];
    EXPECT_EQ(std::string(dir["srcPath"].GetString()), "/no/dir");
    EXPECT_TRUE(dir["isEmptyDir"].IsTrue());
    EXPECT_EQ(dir["modificationTime"].GetUint64(), 9u);
    const rapidjson::Value& exe = *byDest["out/exe"];
    EXPECT_TRUE(exe["executable"].IsTrue());
    EXPECT_TRUE(exe["isEmptyDir"].IsFalse());
    EXPECT_EQ(exe["fileSize"].GetUint64(), 4u);
    EXPECT_EQ(exe["modificationTime"].GetUint64(), 7u);
    EXPECT_TRUE((*byDest["out/plain"])["executable"].IsFalse());
    EXPECT_EQ((*byDest["out/plain"])["fileSize"].GetUint64(), 6u);
    // A walked file's destination is the key plus its path below the source directory. The walked
    // directory's own name, "two", does not appear.
    EXPECT_EQ(byDest.count("tree/f8"), 1u) << r.text;

    // The listed entries in the older source form, keyed by their destinations.
    std::string mappings = "{\"mappings\": {";
    // The text ends in '{' just before the first entry, since each added entry ends in its own
    // '}'; so the comma goes in front of the second entry and those after it. The "}}" added later
    // closes "mappings" and the request.
    for (const auto& [dest, e] : byDest) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        e->Accept(writer);
        mappings += (mappings.back() == '{' ? "" : ",") + jsonText(dest) + ": " + text.GetString();
    }
    const std::string again = createFrom(c, mappings + "}}");
    const Reply waited = waitFor(c, again);
    ASSERT_EQ(waited.stringAt("status"), "complete") << waited.text;
    Reply back = c.call(request("send.getManifestFiles", idParams(again)));
    ASSERT_TRUE(back.success) << back.text;
    // Entries are compared as serialised text, so their fields and the order of these count too.
    // Keying them by destination makes the comparison independent of the order in which a listing
    // gives the entries. The three walked files now go back as stated entries and must still come
    // out the same.
    std::map<std::string, std::string> before, after;
    auto flatten = [](const rapidjson::Value& e) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        e.Accept(writer);
        return std::string(text.GetString());
    };
    for (const auto& [dest, e] : byDest)
        before[dest] = flatten(*e);
    for (const auto& e : (*back.ret())["fileMappings"].GetArray())
        after[e["destPath"].GetString()] = flatten(e);
    EXPECT_EQ(after, before);
}

// Links are followed unless "symlinkOptions" says 0; "manifestFlags" reaches the maker.
TEST_F(ManifestMethodsTest, SymlinkOptionsAndManifestFlags)
{
    // The link's target lies beside the source directory, not in it, so it can enter the manifest
    // through the link alone. Followed, the tree has "plain" and "lnk", two entries; not followed,
    // "plain" alone. Leaving the option out acts like 1.
    const fs::path src = root / "links";
    writeFile(root / "outside", 4);
    writeFile(src / "plain", 2);
    fs::create_symlink(root / "outside", src / "lnk");
    apitest::RawClient c;
    connectAs(c, "owner");
    struct Case {
        std::string options;
        u64 files;
    };
    for (const Case& k : {Case{"", 2}, Case{", \"symlinkOptions\": 1", 2},
                          Case{", \"symlinkOptions\": 0", 1}}) {
        const std::string id = createFrom(
            c, "{\"fileMappings\": {" + jsonText(src.string()) + ": \"d\"}" + k.options + "}");
        const Reply r = waitFor(c, id);
        EXPECT_EQ(r.u64At("totalFiles"), k.files) << k.options << r.text;
    }
    // An unreadable source fails the collection unless errors are skipped.
    for (const Case& k : {Case{"", ~0ull}, Case{", \"manifestFlags\": 16", 2}}) {
        const std::string id = createFrom(
            c, "{\"mappings\": {\"d\": " + jsonText(src.string()) +
                   ", \"e\": \"/nonexistent/x\"}" + k.options + "}");
        const Reply r = waitFor(c, id);
        EXPECT_EQ(r.u64At("totalFiles"), k.files) << k.options << r.text;
    }
}

// Refused requests: each answers on a connection that stays usable, and nothing is created.
TEST_F(ManifestMethodsTest, BadParametersRefusedWithoutCreating)
{
    // An empty `message` means that just the error type is checked for that case.
    struct Case {
        const char* method;
        std::string params;
        const char* errorType;
        std::string message;
    };
    // Builds a request with a single stated entry. The destination is escaped here while `body` is
    // spliced in as it stands, so it has to be valid JSON members already.
    auto entry = [](const std::string& dest, const std::string& body) {
        return "{\"mappings\": {" + jsonText(dest) + ": {" + body + "}}}";
    };
    // A trailing backslash is refused like a trailing slash. In the case with two bad entries,
    // byte order would put "a-b" first ('-' is 0x2D, '/' is 0x2F) and give the access error, while
    // path order checks "a/b" first and gives the error for its non-zero size. The expected
    // message tells which order was used.
    const std::vector<Case> cases = {
        {"send.createManifest", entry("d", "\"src\": \"\", \"size\": 1"), "InvalidParameter",
         "Invalid path: cannot provide empty source path."},
        {"send.createManifest", entry("", "\"src\": \"/x\", \"size\": 1"), "InvalidParameter",
         "Invalid path: cannot provide empty destination path."},
        {"send.createManifest", entry("d", "\"src\": \"/x\", \"size\": 1, \"flags\": 1"),
         "InvalidParameter", "Invalid flags: cannot specify drive or symlink type."},
        {"send.createManifest", entry("d", "\"src\": \"/x\", \"size\": 1, \"flags\": 12"),
         "InvalidParameter", "Invalid flags: cannot specify drive or symlink type."},
        {"send.createManifest", entry("d", "\"src\": \"/x\", \"size\": 1, \"access\": \"rx\""),
         "InvalidParameter", "Invalid access: `r` and `w` are not supported."},
        {"send.createManifest", entry("d", "\"src\": \"/x\", \"size\": 1, \"access\": 2"),
         "InvalidParameter", "Invalid access: `r` and `w` are not supported."},
        {"send.createManifest", entry("d", "\"src\": \"/x\\\\\", \"size\": 1"), "InvalidParameter",
         "Invalid path: cannot provide source file with trailing slash."},
        {"send.createManifest", entry("d\\", "\"src\": \"/x\", \"size\": 1"), "InvalidParameter",
         "Invalid path: cannot provide destination file with trailing slash."},
        {"send.createManifest", entry("d", "\"src\": \"/x\", \"size\": 5, \"flags\": 2"),
         "InvalidParameter", "Invalid path: cannot provide directory with non-zero size."},
        // "a/b" comes before "a-b" in path order, though not in byte order.
        {"send.createManifest",
         "{\"mappings\": {\"a-b\": {\"src\": \"/x\", \"size\": 1, \"access\": \"w\"}, "
         "\"a/b\": {\"src\": \"/y\", \"size\": 5, \"flags\": 2}}}",
         "InvalidParameter", "Invalid path: cannot provide directory with non-zero size."},
        {"send.createManifest", "{}", "InvalidParameterFormat",
         "Parameter error: no files specified."},
        {"send.createManifest", "{\"fileMappings\": {}, \"mappings\": {}}",
         "InvalidParameterFormat", "Parameter error: no files specified."},
        {"send.createManifest", "{\"mappings\": 5}", "InvalidParameterFormat", ""},
        {"send.createManifest", "{\"fileMappings\": {\"/x\": 5}}", "InvalidParameterFormat", ""},
        {"send.getManifest", "{\"manifestId\": \"\"}", "InvalidParameter",
         "Failed to read parameters: String must not be empty."},
        {"send.getManifestFiles", "{\"manifestId\": \"\"}", "InvalidParameter",
         "Failed to read parameters: String must not be empty."},
        {"send.waitForManifest", "{\"manifestId\": \"\"}", "InvalidParameter",
         "Failed to read parameters: String must not be empty."},
        {"send.deleteManifest", "{\"manifestId\": \"\"}", "InvalidParameter",
         "Failed to read parameters: String must not be empty."},
        {"send.getManifest", "{}", "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: manifestId"},
        {"send.getManifests", "{\"before\": \"\"}", "InvalidParameter",
         "Failed to read parameters: String must not be empty."},
    };
    // The cases share one connection, so each answer also shows that the refusal before it left
    // the connection usable. An absent answer ends the test, as the cases after it would have
    // nothing to talk to.
    apitest::RawClient c;
    connectAs(c, "owner");
    for (const Case& k : cases) {
        const Reply r = c.call(request(k.method, k.params));
        ASSERT_TRUE(r.ok) << k.method << " " << k.params;
        EXPECT_FALSE(r.success) << r.text;
        EXPECT_EQ(r.errorType, k.errorType) << k.method << " " << k.params << ": " << r.text;
        if (!k.message.empty()) {
            EXPECT_EQ(r.message, k.message) << k.params;
        }
    }
    // The owner had no manifests before, so an empty listing proves that no refused request left a
    // record behind.
    const Reply r = c.call(request("send.getManifests"));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(r.ret()->Size(), 0u) << r.text;
}

// A sandboxed account names its sources as "<root>:<path>": a stated entry that climbs out of
// the root, or goes out through a link, fails the collection; one inside is kept.
TEST_F(ManifestMethodsTest, SandboxedEntriesLeavingTheRootFailTheCollection)
{
    // "esc" is a link inside the root that leads out of it. The first source below leaves by "..",
    // which the path text alone shows; the second looks harmless as text and leaves just when the
    // link is resolved. The check has to catch both.
    const fs::path data = root / "data";
    fs::create_directories(data / "inside");
    fs::create_symlink("/etc", data / "esc");
    User::Ptr confined = User::makeProcessUser(RootPath());
    // The key is the part before the colon in a source: "data:/inside/f" means the path
    // "/inside/f" below this directory.
    confined->getRoots().emplace("data", SandboxRoot(PathSpecification::file(data.string())));
    ASSERT_TRUE(confined->authenticate(""));
    confined->setPermissions(kManifestWord);
    addUser("confined", confined);
    apitest::RawClient c;
    connectAs(c, "confined");

    struct Case {
        const char* src;
        bool refused;
    };
    for (const Case& k : {Case{"data:/../../etc/passwd", true}, Case{"data:/esc/passwd", true},
                          Case{"data:/inside/f", false}}) {
        // The request itself is accepted, and so is the wait; the refusal shows up as the record's
        // status and error text. "data:/inside/f" does not exist either, yet it is kept, since a
        // stated entry inside the root needs no file behind it.
        const std::string id = createFrom(
            c, "{\"mappings\": {\"p\": {\"src\": " + jsonText(k.src) + ", \"size\": 3}}}");
        const Reply r = waitFor(c, id);
        ASSERT_TRUE(r.success) << r.text;
        if (!k.refused) {
            EXPECT_EQ(r.stringAt("status"), "complete") << r.text;
            continue;
        }
        EXPECT_EQ(r.stringAt("status"), "error") << k.src << r.text;
        EXPECT_NE(r.stringAt("errorMessage").find("outside of the root directory"),
                  std::string::npos)
            << r.text;
        // A failed record is finished but has no totals, and it refuses to list files with the
        // same error type as a pending one.
        EXPECT_TRUE((*r.ret())["processing"].IsFalse());
        EXPECT_TRUE((*r.ret())["totalFiles"].IsNull());
        const Reply files = c.call(request("send.getManifestFiles", idParams(id)));
        EXPECT_EQ(files.errorType, "InvalidParameterFormat") << files.text;
    }
}

// A wait ends when another connection deletes the manifest, and when its own client speaks.
TEST_F(ManifestMethodsTest, WaitEndsOnDeletionAndWhenTheClientSpeaks)
{
    const fs::path src = makeTree();
    const std::string params = "{\"fileMappings\": {" + jsonText(src.string()) + ": \"d\"}}";
    apitest::RawClient c, other;
    connectAs(c, "owner");
    connectAs(other, "owner");

    // The hold keeps the manifest pending while the wait starts, the heartbeat arrives and the
    // other connection deletes it. If the collection ended earlier, the wait would answer with a
    // finished record instead.
    holdProcessor(c, 4000);
    std::string id = createFrom(c, params);
    // sendMessage does not wait for the answer, unlike call, so the test can act while the server
    // is still waiting.
    ASSERT_TRUE(c.sendMessage(request("send.waitForManifest", idParams(id))));
    std::string text;
    ASSERT_TRUE(c.receiveMessage(&text, 5000));
    // The heartbeat proves that the server is inside the wait. Deleting before that would give the
    // same ManifestNotFound from the first look-up, and the test would pass without having ended a
    // wait.
    ASSERT_NE(text.find("\"_heartbeat\""), std::string::npos) << text;
    const Reply deleted = other.call(request("send.deleteManifest", idParams(id)));
    ASSERT_TRUE(deleted.success) << deleted.text;
    Reply r = c.answer();
    EXPECT_EQ(r.errorType, "ManifestNotFound") << r.text;

    holdProcessor(c, 4000);
    id = createFrom(c, params);
    ASSERT_TRUE(c.sendMessage(request("send.waitForManifest", idParams(id))));
    ASSERT_TRUE(c.receiveMessage(&text, 5000));
    ASSERT_NE(text.find("\"_heartbeat\""), std::string::npos) << text;
    // The next answer read belongs to the interrupted wait, not to this getManifest: speaking
    // during a wait makes the server give the wait up. This comes last, so no later step has to
    // sort out which answer is which.
    ASSERT_TRUE(c.sendMessage(request("send.getManifest", idParams(id))));
    r = c.answer();
    EXPECT_EQ(r.errorType, "APIConnectionUnavailable") << r.text;
    EXPECT_EQ(r.message, "API connection unavailable.");
}

// Listing: the store's order, or sorted when before/after is given, each bound exclusive.
TEST_F(ManifestMethodsTest, ListingWithBeforeAfterAndLimit)
{
    apitest::RawClient c;
    connectAs(c, "owner");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(createFrom(c, "{\"fileMappings\": {\"/nonexistent\": \"d\"}}"));
    // Ids grow in the order of creation. The expectations below count on it, because a bound
    // compares ids while a listing without bounds follows the store. The manifests' missing source
    // does not matter, as pending and failed records are listed too.
    ASSERT_TRUE(ids[0] < ids[1] && ids[1] < ids[2]);

    // Checks success before taking the ids, so an expected empty list cannot be met by a refused
    // request.
    auto list = [&](const std::string& params) {
        const Reply r = c.call(request("send.getManifests", params));
        EXPECT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Manifests read.");
        return manifestIdsOf(r);
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(list("{}"), ids);
    EXPECT_EQ(list("{\"limit\": 2}"), (V{ids[0], ids[1]}));
    // The bound itself is left out, so nothing follows the last id. In the same way "after" the
    // first and "before" the third leaves just the second.
    EXPECT_EQ(list("{\"after\": " + jsonText(ids[2]) + "}"), V{});
    EXPECT_EQ(list("{\"before\": " + jsonText(ids[1]) + "}"), V{ids[0]});
    EXPECT_EQ(list("{\"after\": " + jsonText(ids[0]) + "}"), (V{ids[1], ids[2]}));
    EXPECT_EQ(list("{\"after\": " + jsonText(ids[0]) + ", \"before\": " + jsonText(ids[2]) + "}"),
              V{ids[1]});
    // The limit applies after the bound. Taken the other way round, a limit of 1 would keep
    // ids[0], which the bound then drops, and the list would be empty.
    EXPECT_EQ(list("{\"after\": " + jsonText(ids[0]) + ", \"limit\": 1}"), V{ids[1]});
}

// Who sees what: another account sees nothing of the owner's; a download token's holder
// reads its token's manifest (owner hidden) and is refused every other; a wrangler sees all.
TEST_F(ManifestMethodsTest, AccessOfOtherAccountsTokenHoldersAndWranglers)
{
    // Already quoted and escaped here, so the requests below splice it in as it is.
    const std::string src = jsonText(makeTree().string());
    const User::Ptr owner = userNamed("owner");
    // The owner's API-token login makes one manifest, its password login the other.
    User::Ptr viaToken = User::makeTokenUser(owner->getUserName(), owner->getSid(),
                                             SharedTokenSessionId{"T", "S"}, RootPath(),
                                             kManifestWord);
    ASSERT_TRUE(viaToken->authenticate(""));
    addUser("viaToken", viaToken);
    apitest::RawClient c, api;
    connectAs(c, "owner");
    connectAs(api, "viaToken");
    // Made in this order, a before b, which is the order the wrangler's listing expects further
    // down.
    const std::string a = createFrom(api, "{\"fileMappings\": {" + src + ": \"a\"}}");
    const std::string b = createFrom(c, "{\"fileMappings\": {" + src + ": \"b\"}}");
    Reply r = waitFor(api, a);
    // A token login is not told the account's name, though it sees its own token and session. The
    // account's own login, a few lines on, reads both the name and the token for the same
    // manifest.
    EXPECT_EQ(r.stringAt("owner"), "");
    EXPECT_EQ(r.stringAt("ownerToken"), "T");
    EXPECT_EQ(r.stringAt("ownerTokenSession"), "S");
    ASSERT_TRUE(waitFor(c, b).success);
    r = c.call(request("send.getManifest", idParams(a)));
    EXPECT_EQ(r.stringAt("owner"), owner->getUserName());
    EXPECT_EQ(r.stringAt("ownerToken"), "T");
    // The token login sees only what it made itself.
    EXPECT_EQ(api.call(request("send.getManifest", idParams(b))).errorType, "ManifestNotFound");

    // Logging on as another account may be impossible where the test runs. Skipping returns from
    // the test at this point, so the checks above have run while those on other accounts, token
    // holders and wranglers have not.
    User::Ptr nobody = User::makeTrustedUser("nobody", w4::WinSID::forUid(65534));
    if (!nobody->authenticate(""))
        GTEST_SKIP() << "the account nobody cannot be logged on here";
    nobody->setPermissions(kManifestWord);
    addUser("nobody", nobody);
    // The same account as "nobody", with the same id and one more bit. What it sees beyond
    // "nobody" is therefore due to Permission_Wrangler alone.
    User::Ptr wrangler = User::makeTrustedUser("nobody", w4::WinSID::forUid(65534));
    ASSERT_TRUE(wrangler->authenticate(""));
    wrangler->setPermissions(kManifestWord | Permission_Wrangler);
    addUser("wrangler", wrangler);

    // A real download token for manifest a, made directly in the manager. The holder below carries
    // its token text, and that ties the holder to a; the owner's name and id alone would not open
    // b to it.
    SharedTokenManager::Token token;
    ASSERT_TRUE(server.mgr.mSharedTokenManager.createSharedToken(owner, "", a, 0, 0, "", token)
                    .success);
    User::Ptr holder = User::makeTokenUser(owner->getUserName(), owner->getSid(),
                                           SharedTokenSessionId{token.token, "S1"}, RootPath(),
                                           kDownloadTokenWord);
    ASSERT_TRUE(holder->authenticate(""));
    addUser("holder", holder);

    using V = std::vector<std::string>;

    apitest::RawClient o;
    connectAs(o, "nobody");
    r = o.call(request("send.getManifest", idParams(a)));
    EXPECT_EQ(r.errorType, "ManifestNotFound");
    // Word for word the answer for an id that does not exist, so the caller cannot learn that the
    // manifest is there.
    EXPECT_EQ(r.message, "Could not access manifest '" + a + "': Manifest not found.");
    EXPECT_EQ(manifestIdsOf(o.call(request("send.getManifests"))), V{});
    r = o.call(request("send.deleteManifest", idParams(a)));
    EXPECT_EQ(r.errorType, "ManifestNotFound");

    apitest::RawClient t;
    connectAs(t, "holder");
    r = t.call(request("send.getManifest", idParams(a)));
    ASSERT_TRUE(r.success) << r.text;
    // Unlike the API-token login above, which read its own "T" and "S", a download token's holder
    // gets all three owner fields empty.
    EXPECT_EQ(r.stringAt("owner"), "");
    EXPECT_EQ(r.stringAt("ownerToken"), "");
    EXPECT_EQ(r.stringAt("ownerTokenSession"), "");
    EXPECT_TRUE(t.call(request("send.getManifestFiles", idParams(a))).success);
    EXPECT_EQ(waitFor(t, a).stringAt("status"), "complete");
    for (const char* method :
         {"send.getManifest", "send.getManifestFiles", "send.waitForManifest"}) {
        r = t.call(request(method, idParams(b)));
        EXPECT_EQ(r.errorType, "ManifestNotFound") << method;
        // This text leaves the id out, unlike the one another account gets.
        EXPECT_EQ(r.message, "Could not access manifest.") << method;
    }
    // The holder's listing is made of the one manifest of its token, and bounds still apply to it:
    // "after" its own id leaves nothing.
    EXPECT_EQ(manifestIdsOf(t.call(request("send.getManifests"))), V{a});
    EXPECT_EQ(manifestIdsOf(t.call(request("send.getManifests", "{\"after\": " + jsonText(a) + "}"))),
              V{});

    apitest::RawClient w;
    connectAs(w, "wrangler");
    EXPECT_EQ(manifestIdsOf(w.call(request("send.getManifests"))), (V{a, b}));
    r = w.call(request("send.getManifest", idParams(b)));
    EXPECT_EQ(r.stringAt("owner"), owner->getUserName());
    EXPECT_TRUE(w.call(request("send.deleteManifest", idParams(b))).success);
    // The wrangler's deletion shows in the owner's listing too. What remains is a, which the owner
    // sees although its API-token login made it.
    EXPECT_EQ(manifestIdsOf(c.call(request("send.getManifests"))), V{a});
}

// Each method's mask, and the caller that has not logged on.
TEST_F(ManifestMethodsTest, PermissionChecks)
{
    struct Case {
        const char* method;
        Permission missing;
    };
    const std::vector<Case> cases = {{"send.createManifest", Permission_ManifestCreate},
                                     {"send.getManifest", Permission_ManifestRead},
                                     {"send.getManifests", Permission_ManifestRead},
                                     {"send.getManifestFiles", Permission_ManifestRead},
                                     {"send.waitForManifest", Permission_ManifestRead},
                                     {"send.deleteManifest", Permission_ManifestDelete}};
    // One parameter set serves all six methods. No manifest "x" exists, so a method that looked it
    // up before checking permissions would answer ManifestNotFound instead of the refusals
    // expected here.
    const std::string params = "{\"manifestId\": \"x\", \"fileMappings\": {\"/a\": \"b\"}}";
    apitest::RawClient anonymous;
    ASSERT_TRUE(anonymous.connect(server.port()));
    for (const Case& k : cases) {
        Reply r = anonymous.call(request(k.method, params));
        EXPECT_EQ(r.errorType, "NotAuthenticated") << k.method;
        EXPECT_EQ(r.message, "You have not authenticated yet.");

        // The account holds the default word less the one bit under test, so the refusal can be
        // put down to that bit. The method's name serves as the account's name and keeps the six
        // accounts apart in the map.
        addUser(k.method, apitest::userWithWord(Permission_Default & ~k.missing));
        apitest::RawClient c;
        connectAs(c, k.method);
        r = c.call(request(k.method, params));
        EXPECT_EQ(r.errorType, "InsufficientPermissions") << k.method;
        EXPECT_EQ(r.message, "You don't have enough permission to use this method.");
    }
}

// "manifestCreated" and "manifestDeleted" name the manifest, with the caller as actor.
TEST_F(ManifestMethodsTest, CreationAndDeletionAreLogged)
{
    EventLog log;
    ASSERT_TRUE(log.start());
    // The server logs through this global pointer, so it is set once the log has started and
    // before the first connection. It is cleared again below because `log` is local to the test
    // while the server lives on in the fixture.
    EventLog::sEventLog = &log;
    apitest::RawClient c;
    connectAs(c, "owner");
    const std::string id = createFrom(c, "{\"fileMappings\": {\"/nonexistent\": \"d\"}}");
    ASSERT_TRUE(c.call(request("send.deleteManifest", idParams(id))).success);
    (void)c.call(request("send.deleteManifest", idParams(id)));  // refused: no event
    ASSERT_TRUE(log.stop());
    EventLog::sEventLog = nullptr;

    w4::json::Writer w;
    std::vector<std::string> names;
    // The callback decides for each event whether it is written. No-op events are left out; the
    // others are checked for the owner as actor and their names kept in order.
    log.writeJson(
        w,
        [&](u64, const std::string& name, bool hasActor, const w4::WinSID& sid,
            const SharedTokenSessionId&) {
            if (name == EventLog::kNoOpEventName)
                return false;
            EXPECT_TRUE(hasActor && sid == userNamed("owner")->getSid()) << name;
            names.push_back(name);
            return true;
        },
        0);
    EXPECT_EQ(names, (std::vector<std::string>{"manifestCreated", "manifestDeleted"}));
    const std::string text = w.getString();
    size_t at = 0, count = 0;
    // Moving one character past each match keeps the search from finding it again. Each of the two
    // events names the manifest once, so the count is 2; the refused second deletion would have
    // made it 3 had it been logged.
    while ((at = text.find("\"manifestId\": \"" + id + "\"", at)) != std::string::npos)
        ++count, ++at;
    EXPECT_EQ(count, 2u) << text;
}

} // namespace
} // namespace vq

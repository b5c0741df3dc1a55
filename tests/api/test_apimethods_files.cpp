// The file-system methods through a real API manager on 127.0.0.1: the listing forms against
// md5sum, base64 and find, disk usage, making directories and files, removals and moves (also
// across file systems), the end of a connection during a listing and during a removal, the
// permission bits, bad input, and a real account confined to a local root and an S3 root
// served by s3rver.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "apimanagertest.h"
#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "server/cloud/s3client.h"
#include "server/users/sandbox.h"
#include "support/accounts.h"
#include "support/s3rver.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;
using apitest::Reply;
using apitest::request;

// Bit 63 on its own goes over the wire as 9223372036854775808, so the word has to stay unsigned
// from end to end. The sandbox fixture logs on with it to call setSandboxMapping.
constexpr u64 kSuperWord = 1ull << 63;
constexpr u64 kCreate = 0x1, kRead = 0x2, kMove = 0x8, kRemove = 0x10;
// The four bits add up to 0x1b. Masking one out, as kFileWord & ~kRead = 0x19 does, gives an
// account that lacks a single right, which the permission test relies on.
constexpr u64 kFileWord = kCreate | kRead | kMove | kRemove;
// Shared start of the errors from listing and from disk usage. Tests match it with rfind(prefix,
// 0) == 0, which is true just when the message begins with it, so the system's own text after it
// may vary.
constexpr const char* kListingFailed = "Unable to retrieve file system listing: ";

// Quotes a string for pasting into hand-built JSON: a"b becomes "a\"b". Besides the quote and the
// backslash, the line feed is the one control character escaped here; others pass through raw and
// would make the JSON invalid, so keep them out of test names.
std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

// The digest is the first 32 characters of the output. Keep backslashes and line feeds out of the
// path: md5sum then puts a backslash before the digest and the cut would be off by one.
std::string md5sum(const std::string& path) {
    const qvtest::RunResult r = qvtest::runProgram({"/usr/bin/md5sum", path});
    return r.out.substr(0, 32);
}

// Sorted, because the order of a listing is not part of what the tests check. Expected lists must
// therefore be written in byte order too. The value must hold a "files" array, so a binary listing
// cannot be passed here.
std::vector<std::string> namesOf(const rapidjson::Value& listing) {
    std::vector<std::string> names;
    for (const auto& e : listing["files"].GetArray())
        names.push_back(e["name"].GetString());
    std::sort(names.begin(), names.end());
    return names;
}

// Unlike namesOf this keeps the server's order, so comparing with {"md5", "s3"} checks the order
// as well.
std::vector<std::string> hashTypesOf(const rapidjson::Value& listing) {
    std::vector<std::string> names;
    for (const auto& n : listing["supportedHashType"].GetArray())
        names.push_back(n.GetString());
    return names;
}

// The pointer leads into the listing's own document, so the Reply that holds it must be kept in a
// variable for as long as the entry is used. Null means no entry has that name; the first match
// wins.
const rapidjson::Value* entryNamed(const rapidjson::Value& listing, const std::string& name) {
    for (const auto& e : listing["files"].GetArray())
        if (name == e["name"].GetString())
            return &e;
    return nullptr;
}

u64 fileSize(const std::string& path) {
    struct stat st;
    // A failed stat gives the largest u64 instead of 0, so a missing file cannot pass for an empty
    // one.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_size) : ~0ull;
}

// A client of its own manager, logged on with a permission word or as a real account.
class Client {
public:
    // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be used
    // in a constructor. A failed connection is recorded and the test goes on.
    explicit Client(apitest::Server& server) { EXPECT_TRUE(raw.connect(server.port())); }

    Reply call(const std::string& method, const std::string& params = "{}") {
        return raw.call(request(method, params), 120000);
    }
    // The method, then the result of the request it queued (or its refusal).
    Reply run(const std::string& method, const std::string& params) {
        // A refusal at queueing time is handed back as it is, so a caller sees one Reply whether
        // the method was turned down at once or failed while it ran. Tests that must tell the two
        // apart use call() instead.
        Reply queued = call(method, params);
        if (!queued.success)
            return queued;
        // Asks once and does not poll: the tests count on this call answering with the finished
        // result, and look at the disk straight afterwards.
        return call("getRequestResult",
                    "{\"requestId\": " + std::to_string(queued.u64At("requestId")) + "}");
    }
    bool login(u64 word) {
        return call("test.login", "{\"permissions\": " + std::to_string(word) + "}").success;
    }
    Reply logon(const std::string& name, const std::string& password) {
        // Logging on is itself a queued request, so it goes through run(): success then means the
        // logon was accepted and not merely queued.
        return run("authAsync",
                   "{\"userName\": " + jsonText(name) + ", \"password\": " + jsonText(password) + "}");
    }

    apitest::RawClient raw;
};

// The extra text is pasted in before the closing brace, so it must bring its own leading comma:
// pathParam("/t", ", \"size\": 1") gives {"path": "/t", "size": 1}.
std::string pathParam(const std::string& path, const std::string& more = "") {
    return "{\"path\": " + jsonText(path) + more + "}";
}

// Gives each test its own server, temporary directory and client logged on with the four file
// rights. The sandbox mappings are reset through a static call, before the server starts and after
// it is gone, so that what one test maps does not reach the next.
class FileMethods : public ::testing::Test {
protected:
    void SetUp() override {
        SandboxMappings::resetForTest();
        server = std::make_unique<apitest::Server>();
        client = std::make_unique<Client>(*server);
        ASSERT_TRUE(client->login(kFileWord));
    }
    void TearDown() override {
        // The client goes before the server it is connected to, and the mappings are reset once no
        // server is left to use them.
        client.reset();
        server.reset();
        SandboxMappings::resetForTest();
    }
    // The name may contain slashes, as in at("a/b/c"); the directories in between are not made
    // here.
    std::string at(const std::string& name) const { return dir.file(name); }
    Reply run(const std::string& method, const std::string& params) {
        return client->run(method, params);
    }

    // Declared first and so destroyed last: the directory outlasts the server and client that work
    // in it, even when a test ends early.
    qvtest::TempDir dir;
    std::unique_ptr<apitest::Server> server;
    std::unique_ptr<Client> client;
};

// ---- listings ------------------------------------------------------------------------------

TEST_F(FileMethods, ListingShapeFollowsStatOnlyDirectoryAndHashType) {
    const std::string tree = at("tree");
    fs::create_directories(tree + "/sub");
    qvtest::writeFile(tree + "/a.txt", "hello, listing");
    qvtest::writeFile(tree + "/empty", "");
    // This file and the .qorbak_ one below are missing from the expected children: names of these
    // two shapes must be left out of a listing.
    qvtest::writeFile(tree + "/a.txt.qorpart_0123456789abcdef", "part");
    qvtest::writeFile(tree + "/b.qorbak_1", "backup");
    const std::vector<std::string> children = {"a.txt", "empty", "sub"};

    // names is the sorted listing expected, and hashed says whether its files must carry a hash.
    struct Case {
        std::string name;
        std::string params;
        std::vector<std::string> names;
        bool hashed;
    };
    // "directory" alone describes the path itself, here "tree", but an explicit statOnly of false
    // overrides it and gives the children. For a file the answer is the file either way. The hash
    // type is one name in either case of letters: "md5,s3" is not split into two, and like the
    // unsupported "sha1" it yields a listing without hashes, not an error.
    const std::vector<Case> cases = {
        {"children", pathParam(tree), children, false},
        {"directory itself", pathParam(tree, ", \"directory\": true"), {"tree"}, false},
        {"statOnly wins", pathParam(tree, ", \"statOnly\": false, \"directory\": true"), children,
         false},
        {"a file whatever statOnly", pathParam(tree + "/a.txt", ", \"statOnly\": false"),
         {"a.txt"}, false},
        {"MD5 in capitals", pathParam(tree, ", \"calculateHashType\": \"MD5\""), children, true},
        {"two names", pathParam(tree, ", \"calculateHashType\": \"md5,s3\""), children, false},
        {"sha1", pathParam(tree, ", \"calculateHashType\": \"sha1\""), children, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = run("lsAsync", c.params);
        ASSERT_TRUE(r.success) << r.text;
        const rapidjson::Value& ls = (*r.ret())["ls"];
        EXPECT_EQ(namesOf(ls), c.names);
        // The supported types are reported whether or not a hash was asked for.
        EXPECT_EQ(hashTypesOf(ls), (std::vector<std::string>{"md5", "s3"}));
        EXPECT_EQ(std::string(ls["error"].GetString()), "");
        EXPECT_FALSE(ls.HasMember("filelist"));
        for (const auto& e : ls["files"].GetArray()) {
            const std::string name = e["name"].GetString();
            const bool file = e["type"].GetUint() == 4;
            // Checks both directions at once: files have a hash exactly in the hashed cases, and
            // the directory "sub" has none even there.
            EXPECT_EQ(e.HasMember("hash"), c.hashed && file) << name;
            if (c.hashed && file) {
                EXPECT_EQ(std::string(e["hash"].GetString()), "md5:" + md5sum(tree + "/" + name))
                    << name;
            }
        }
    }
    Reply hashed = run("lsAsync", pathParam(tree, ", \"calculateHashType\": \"md5\""));
    const rapidjson::Value* empty = entryNamed((*hashed.ret())["ls"], "empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(std::string((*empty)["hash"].GetString()), "md5:d41d8cd98f00b204e9800998ecf8427e");
    const rapidjson::Value* a = entryNamed((*hashed.ret())["ls"], "a.txt");
    // "hello, listing" is 14 bytes long.
    EXPECT_EQ((*a)["size"].GetUint64(), 14u);
    EXPECT_EQ((*a)["access"].GetUint(), 6u) << "the owner's rw- of a 0644 file";
    // The microsecond field is the whole seconds times a million, with no fraction: 1700000000
    // becomes 1700000000000000.
    EXPECT_EQ((*a)["mtimeus"].GetUint64(), (*a)["mtime"].GetUint64() * 1000000);
}

TEST_F(FileMethods, BinaryListingDecodesWithBase64AndEscapesItsSeparators) {
    const std::string tree = at("names");
    fs::create_directories(tree);
    // The binary form separates fields with a pipe and entries with a line feed, so these two
    // names would break it if they were not escaped.
    qvtest::writeFile(tree + "/pipe|name", "12345");
    qvtest::writeFile(tree + "/line\nfeed", "");
    qvtest::writeFile(tree + "/plain", "x");

    Reply r = run("lsAsync", pathParam(tree, ", \"resultAs\": \"binary\""));
    ASSERT_TRUE(r.success) << r.text;
    const rapidjson::Value& ls = (*r.ret())["ls"];
    EXPECT_FALSE(ls.HasMember("files"));
    ASSERT_TRUE(ls.HasMember("filelist"));
    // An outside decoder, fed through its standard input, so the check does not lean on the
    // server's own encoder.
    const qvtest::RunResult decoded =
        qvtest::runProgram({"/usr/bin/base64", "-d"}, ls["filelist"].GetString());
    ASSERT_EQ(decoded.exitCode, 0) << decoded.out;
    std::vector<std::string> lines;
    size_t start = 0;
    // Cuts at each line feed and moves start just past it. Text after the last line feed would
    // leave start short of the end, which the next check catches. An unescaped line feed in a name
    // would give four lines here, not three.
    for (size_t nl; (nl = decoded.out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(decoded.out.substr(start, nl - start));
    EXPECT_EQ(start, decoded.out.size()) << "every line ends in LF";
    ASSERT_EQ(lines.size(), 3u) << decoded.out;
    std::set<std::string> heads;
    // The type field of a plain file is 4, so the text before the first "|4|" is the escaped name.
    // If the marker were missing, find returns npos, the whole line is kept and the comparison
    // below fails.
    for (const std::string& line : lines)
        heads.insert(line.substr(0, line.find("|4|")));
    EXPECT_EQ(heads, (std::set<std::string>{"pipe\\|name", "line\\nfeed", "plain"}));
    // Ties the fields together for one entry: escaped name, type 4, and the size 5 of "12345".
    EXPECT_NE(decoded.out.find("pipe\\|name|4|0|5|"), std::string::npos) << decoded.out;

    // The value of resultAs is matched by exact case, unlike the hash type: "Binary" falls back to
    // the ordinary "files" form.
    Reply capital = run("lsAsync", pathParam(tree, ", \"resultAs\": \"Binary\""));
    EXPECT_TRUE((*capital.ret())["ls"].HasMember("files"));
}

TEST_F(FileMethods, BatchListingDescribesEachPathAndRecordsFailuresPerPath) {
    const std::string tree = at("batch");
    fs::create_directories(tree + "/inner");
    // One path exists and one does not. The request as a whole must still succeed, with one result
    // per path in the order given.
    Reply r = run("lsListAsync", "{\"pathList\": [" + jsonText(tree) + ", " +
                                     jsonText(at("missing")) +
                                     "], \"calculateHashType\": \"md5\", \"resultAs\": \"binary\"}");
    ASSERT_TRUE(r.success) << r.text;
    const rapidjson::Value& list = (*r.ret())["lsList"];
    ASSERT_EQ(list.Size(), 2u);
    // The batch form describes the path itself unless told otherwise, where lsAsync gives the
    // children. It also answers with "files" although binary was asked for.
    EXPECT_EQ(namesOf(list[0]), (std::vector<std::string>{"batch"}));
    EXPECT_EQ(std::string(list[0]["error"].GetString()), "");
    // A failed entry has an empty path, so its position in the list is what links it to the path
    // that was asked for.
    EXPECT_EQ(std::string(list[1]["path"].GetString()), "");
    EXPECT_TRUE(list[1]["supportedHashType"].GetArray().Empty());
    EXPECT_EQ(std::string(list[1]["error"].GetString()).rfind(kListingFailed, 0), 0u)
        << list[1]["error"].GetString();

    Reply children =
        run("lsListAsync", "{\"pathList\": [" + jsonText(tree) + "], \"statOnly\": false}");
    EXPECT_EQ(namesOf((*children.ret())["lsList"][0]), (std::vector<std::string>{"inner"}));
}

TEST_F(FileMethods, DiskUsageIsTheSumOfTheFileSizesBelowThePath) {
    const std::string tree = at("du");
    fs::create_directories(tree + "/a/b");
    fs::create_directories(tree + "/empty");
    qvtest::writeFile(tree + "/one", std::string(1000, 'x'));
    qvtest::writeFile(tree + "/a/two", std::string(70001, 'y'));
    qvtest::writeFile(tree + "/a/b/three", "three");
    // If the link were entered, the 70006 bytes below "a" would be counted twice.
    fs::create_symlink(tree + "/a", tree + "/linked");  // not entered

    // find does not follow links by default and -type f leaves out directories, which is the same
    // rule the method is held to.
    const qvtest::RunResult found =
        qvtest::runProgram({"/usr/bin/find", tree, "-type", "f", "-printf", "%s\n"});
    u64 expected = 0;
    std::istringstream sizes(found.out);
    for (u64 n; sizes >> n;)
        expected += n;
    // 1000 + 70001 + 5. Pinning the number keeps a failed or empty run of find from turning the
    // comparison into 0 against 0.
    ASSERT_EQ(expected, 71006u);
    struct Case {
        std::string path;
        u64 du;
    };
    // A file counts as its own size, and a directory without files counts as 0, so the space taken
    // by directories themselves is not included.
    for (const Case& c : {Case{tree, expected}, Case{tree + "/a/two", 70001}, Case{tree + "/empty", 0}}) {
        Reply r = run("duAsync", pathParam(c.path));
        ASSERT_TRUE(r.success) << r.text;
        EXPECT_EQ((*r.ret())["du"].GetUint64(), c.du) << c.path;
    }
    Reply missing = run("duAsync", pathParam(at("nothing")));
    EXPECT_EQ(missing.errorType, "FileSystemError");
    EXPECT_EQ(missing.message.rfind(kListingFailed, 0), 0u) << missing.message;
}

// ---- changes -------------------------------------------------------------------------------

TEST_F(FileMethods, MkdirMakesParentsAndRefusesAnExistingDirectory) {
    Reply made = run("mkdirAsync", pathParam(at("a/b/c")));
    ASSERT_TRUE(made.success) << made.text;
    EXPECT_TRUE(made.ret()->IsNull());
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));
    // Repeating the call is an error and not a silent success, so a caller cannot use mkdirAsync
    // to mean "make sure it is there".
    Reply again = run("mkdirAsync", pathParam(at("a/b/c")));
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.errorType, "FileSystemError");
    EXPECT_EQ(again.message, "Unable to create directory: directory already exists.");
}

TEST_F(FileMethods, MkFileSizesFillsAndKeepsOrTruncates) {
    const std::string params = ", \"size\": 1048576, \"fillRandom\": true";
    ASSERT_TRUE(run("mkFileAsync", pathParam(at("r1"), params)).success);
    ASSERT_TRUE(run("mkFileAsync", pathParam(at("r2"), params)).success);
    ASSERT_TRUE(run("mkFileAsync", pathParam(at("zeros"), ", \"size\": 1048576")).success);
    EXPECT_EQ(fileSize(at("r1")), 1048576u);
    EXPECT_EQ(fileSize(at("r2")), 1048576u);
    // Two fills of a megabyte must differ, which a constant or a fixed seed would not manage.
    // Without fillRandom the file reads as zero bytes.
    EXPECT_NE(qvtest::readFile(at("r1")), qvtest::readFile(at("r2")));
    EXPECT_EQ(qvtest::readFile(at("zeros")), std::string(1048576, '\0'));

    qvtest::writeFile(at("kept"), "keep me");
    // For an existing file the call succeeds but changes nothing unless modifyExisting is set: the
    // 7 bytes stay although 100 were asked for. With the flag and size 0 the same file is cut to
    // nothing.
    ASSERT_TRUE(run("mkFileAsync", pathParam(at("kept"), ", \"size\": 100")).success);
    EXPECT_EQ(qvtest::readFile(at("kept")), "keep me");
    ASSERT_TRUE(
        run("mkFileAsync", pathParam(at("kept"), ", \"size\": 0, \"modifyExisting\": true")).success);
    EXPECT_EQ(fileSize(at("kept")), 0u);
}

// A link at the path is not followed, whether or not the file may be rewritten.
TEST_F(FileMethods, MkFileNeverWritesThroughALink) {
    qvtest::writeFile(at("victim"), "precious");
    fs::create_symlink(at("victim"), at("link"));
    for (const char* modify : {"true", "false"}) {
        // Size 0 makes a followed link visible, because the victim would be emptied. An ordinary
        // existing file without modifyExisting is a quiet success, but a link is an error with
        // either value.
        Reply r = run("mkFileAsync", pathParam(at("link"), std::string(", \"size\": 0, "
                                                                        "\"modifyExisting\": ") +
                                                               modify));
        EXPECT_FALSE(r.success) << modify;
        EXPECT_EQ(r.errorType, "FileSystemError");
        EXPECT_EQ(r.message.rfind("Unable to make file: ", 0), 0u) << r.message;
        EXPECT_EQ(qvtest::readFile(at("victim")), "precious") << modify;
    }
}

TEST_F(FileMethods, RemovalTakesTheWholeTreeAndNamesAMissingPath) {
    fs::create_directories(at("gone/a/b"));
    qvtest::writeFile(at("gone/a/b/f"), "f");
    qvtest::writeFile(at("gone/g"), "g");
    Reply r = run("rmAsync", pathParam(at("gone")));
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_TRUE(r.ret()->IsNull());
    EXPECT_FALSE(fs::exists(at("gone")));

    // The second removal fails because the first took the path away; the message carries the full
    // path.
    Reply missing = run("rmAsync", pathParam(at("gone")));
    EXPECT_EQ(missing.errorType, "FileSystemError");
    EXPECT_EQ(missing.message, "No such file or directory: " + at("gone") + ".");
}

TEST_F(FileMethods, MovesReplaceFilesButNeverADirectory) {
    qvtest::writeFile(at("src"), "moved");
    qvtest::writeFile(at("old"), "replaced");
    // An existing file at the target is replaced without any flag.
    Reply r = run("mvAsync", "{\"path\": " + jsonText(at("src")) + ", \"newPath\": " +
                                 jsonText(at("old")) + "}");
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(qvtest::readFile(at("old")), "moved");
    EXPECT_FALSE(fs::exists(at("src")));

    fs::create_directories(at("d1"));
    qvtest::writeFile(at("d1/inside"), "1");
    fs::create_directories(at("d2"));  // empty: rename(2) alone would replace it
    Reply onto = run("mvAsync", "{\"path\": " + jsonText(at("d1")) + ", \"newPath\": " +
                                    jsonText(at("d2")) + "}");
    EXPECT_FALSE(onto.success);
    EXPECT_EQ(onto.errorType, "FileSystemError");
    // Both paths are in the message, followed by the cause, so the start is matched exactly and
    // the system's text is searched for separately.
    EXPECT_EQ(onto.message.rfind("Unable to move '" + at("d1") + "' to '" + at("d2") + "': ", 0),
              0u)
        << onto.message;
    EXPECT_NE(onto.message.find("File exists."), std::string::npos) << onto.message;
    EXPECT_TRUE(fs::exists(at("d1/inside")));
    EXPECT_TRUE(fs::is_directory(at("d2")));

    // The same directory moves without trouble once the target name is free, so the refusal above
    // came from the target.
    Reply renamed = run("mvAsync", "{\"path\": " + jsonText(at("d1")) + ", \"newPath\": " +
                                       jsonText(at("d3")) + "}");
    ASSERT_TRUE(renamed.success) << renamed.text;
    EXPECT_TRUE(fs::exists(at("d3/inside")));

    Reply missing = run("mvAsync", "{\"path\": " + jsonText(at("nope")) + ", \"newPath\": " +
                                       jsonText(at("d4")) + "}");
    // A missing source counts as a bad parameter, where rmAsync reports a FileSystemError for the
    // same situation. The offending path is repeated in brackets at the end.
    EXPECT_EQ(missing.errorType, "InvalidParameter");
    EXPECT_EQ(missing.message,
              "No such file or directory: " + at("nope") + ". ('" + at("nope") + "')");
}

// A tmpfs beside the disk: a file is copied over, a directory refused with the system's text.
TEST_F(FileMethods, MovesAcrossFileSystems) {
    const std::string mountPoint = at("tmpfs");
    fs::create_directories(mountPoint);
    // The mount is tried only when running as root, because && stops at the first false operand;
    // otherwise the test is skipped.
    if (!qvtest::isRoot() ||
        qvtest::runProgram({"/bin/mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mountPoint})
                .exitCode != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Unmounts in its destructor, so a failed ASSERT that returns early still releases the mount
    // before the fixture's directory goes away. It is built after the mount has succeeded, and -l
    // detaches the file system even if something still has it open.
    struct Unmount {
        std::string path;
        ~Unmount() { (void)qvtest::runProgram({"/bin/umount", "-l", path}); }
    } unmount{mountPoint};

    qvtest::writeFile(at("file"), std::string(100000, 'z'));
    Reply file = run("mvAsync", "{\"path\": " + jsonText(at("file")) + ", \"newPath\": " +
                                    jsonText(mountPoint + "/file") + "}");
    // rename(2) cannot cross file systems, so success here means that the content was copied and
    // the source then removed. The 100000 bytes fit easily into the 4 MiB mount.
    ASSERT_TRUE(file.success) << file.text;
    EXPECT_FALSE(fs::exists(at("file")));
    EXPECT_EQ(qvtest::readFile(mountPoint + "/file"), std::string(100000, 'z'));

    fs::create_directories(mountPoint + "/dir");
    Reply d = run("mvAsync", "{\"path\": " + jsonText(mountPoint + "/dir") + ", \"newPath\": " +
                                 jsonText(at("dir")) + "}");
    // A directory is not copied piece by piece: the rename error reaches the caller and the source
    // stays whole, even though this one is empty.
    EXPECT_EQ(d.errorType, "FileSystemError");
    EXPECT_NE(d.message.find("Invalid cross-device link."), std::string::npos) << d.message;
    EXPECT_TRUE(fs::is_directory(mountPoint + "/dir"));
}

// ---- the end of a connection ---------------------------------------------------------------

// A connection's data driven in-process: its store can be read after TerminateFlag is set,
// which is the first thing the end of a connection does.
class DetachedConnection {
public:
    // Only a reference to the manager is kept, so the server must outlive this object.
    DetachedConnection(APIManager& mgr, u64 word) : mMgr(mgr) {
        data = std::make_unique<APIManager::ConnectionData>();
        data->user = apitest::userWithWord(static_cast<Permission>(word));
    }
    // Queues the method; its request id.
    u64 start(bool (APIManager::*handler)(const apitest::Input&, apitest::Output&),
              const std::string& params) {
        // The reader lives until start() returns and in.parameters points into it, so the handler
        // has to take what it needs from the parameters before it returns.
        w4::JsonReader reader(true);
        EXPECT_TRUE(reader.parse(params));
        apitest::Input in;
        in.connectionData = data.get();
        in.parameters = &reader.root();
        apitest::Output out;
        EXPECT_TRUE((mMgr.*handler)(in, out)) << out.message;
        // The id is counted here and not read from the answer. This assumes that the connection's
        // store numbers its requests 0, 1, 2 in the order they are queued, so requests must not be
        // queued on this data by another route.
        return mNextId++;
    }
    // Returns the status as JSON text, which the test searches for a state name.
    std::string status(u64 id) {
        w4::json::Writer w;
        (void)data->requestStore.fetchStatus(id, w);
        return w.getString();
    }
    // Drops the JSON and keeps the status and message, which is enough to tell running, failed and
    // finished apart.
    RequestStore::FetchStatus result(u64 id) {
        w4::json::Writer w;
        return data->requestStore.fetchResult(id, w);
    }
    // Public so that a test can set TerminateFlag and go on reading the store, or destroy the data
    // and act out the end of the connection itself.
    std::unique_ptr<APIManager::ConnectionData> data;

private:
    APIManager& mMgr;
    u64 mNextId = 0;
};

TEST_F(FileMethods, EndingTheConnectionCancelsAListingButNotARemoval) {
    const std::string big = at("big");
    fs::create_directories(big);
    // A hundred thousand files keep the listing, and later the removal, busy long enough to be
    // interrupted while under way.
    for (int i = 0; i < 100000; ++i)
        qvtest::writeFile(big + "/f" + std::to_string(i), "");

    DetachedConnection c(server->mgr, kFileWord);
    const u64 ls = c.start(&APIManager::lsAsync,
                           "{\"path\": " + jsonText(big) + ", \"calculateHashType\": \"md5\"}");
    // Waits until the request has left "init", so that the cancellation hits work in progress and
    // not a request still waiting to start.
    ASSERT_TRUE(qvtest::eventually(
        [&] { return c.status(ls).find("\"init\"") == std::string::npos; }));
    c.data->TerminateFlag.store(true);
    // The wait throws its answers away and the result is fetched once more below, so a finished
    // result must still be there after it has been read.
    ASSERT_TRUE(qvtest::eventually(
        [&] { return c.result(ls).status != RequestStore::Fetch_Processing; }));
    const RequestStore::FetchStatus cancelled = c.result(ls);
    EXPECT_EQ(cancelled.status, RequestStore::Fetch_Failed);
    EXPECT_EQ(cancelled.message, std::string(kListingFailed) + "Operation canceled");

    // The removal runs on while the connection's data is torn down, and finishes.
    DetachedConnection r(server->mgr, kFileWord);
    const u64 rm = r.start(&APIManager::rmAsync, "{\"path\": " + jsonText(big) + "}");
    ASSERT_TRUE(qvtest::eventually([&] {
        const std::string s = r.status(rm);
        return s.find("\"init\"") == std::string::npos;
    })) << r.status(rm);
    // Nothing waits between this and the check below, so destroying the data must itself hold
    // until the removal has ended. If it returned earlier, part of the tree could still be there.
    r.data.reset();
    EXPECT_FALSE(fs::exists(big));
}

// ---- permissions and bad input -------------------------------------------------------------

TEST_F(FileMethods, EachMethodChecksItsOwnBit) {
    const std::string p = pathParam(dir.path());
    struct Case {
        const char* method;
        std::string params;
        u64 bit;
    };
    // The order matters: mkdirAsync makes the "new" that mvAsync renames, and mkFileAsync makes
    // the "newfile" that rmAsync removes.
    const std::vector<Case> cases = {
        {"lsAsync", p, kRead},
        {"lsListAsync", "{\"pathList\": [" + jsonText(dir.path()) + "]}", kRead},
        {"lsRootsAsync", "{}", kRead},
        {"duAsync", p, kRead},
        {"mkdirAsync", pathParam(at("new")), kCreate},
        {"mkFileAsync", pathParam(at("newfile"), ", \"size\": 1"), kCreate},
        {"rmAsync", pathParam(at("newfile")), kRemove},
        {"mvAsync", "{\"path\": " + jsonText(at("new")) + ", \"newPath\": " + jsonText(at("n2")) +
                        "}",
         kMove},
    };
    // For each case the first client stays logged off, the second holds all the file rights but
    // the one needed, and the third holds just that one. For lsAsync the words are 0x1b & ~0x2 =
    // 0x19 and 0x2.
    Client anonymous(*server);
    Client lacking(*server);
    Client allowed(*server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // call() and not run(): the refusal must come from the method itself, before a request is
        // queued.
        EXPECT_EQ(anonymous.call(c.method, c.params).errorType, "NotAuthenticated");
        ASSERT_TRUE(lacking.login(kFileWord & ~c.bit));
        Reply refused = lacking.call(c.method, c.params);
        EXPECT_EQ(refused.errorType, "InsufficientPermissions");
        EXPECT_EQ(refused.message, "You don't have enough permission to use this method.");
        ASSERT_TRUE(allowed.login(c.bit));
        // run() here, so that the operation is finished on disk before a later case builds on it.
        Reply r = allowed.run(c.method, c.params);
        EXPECT_TRUE(r.success) << r.text;
    }
    // Listing rights do not reach removal.
    qvtest::writeFile(at("stays"), "s");
    ASSERT_TRUE(lacking.login(kRead));
    EXPECT_EQ(lacking.call("rmAsync", pathParam(at("stays"))).errorType,
              "InsufficientPermissions");
    EXPECT_TRUE(fs::exists(at("stays")));
}

TEST_F(FileMethods, BadInputIsAnsweredAndTheConnectionKept) {
    const std::string p = jsonText(dir.path());
    struct Case {
        const char* method;
        std::string params;
        const char* errorType;
        std::string message;  // prefix
    };
    // A missing key or a wrong type is InvalidParameterFormat, while a value of the right type
    // that is empty is InvalidParameter. One number in pathList refuses the whole call, unlike a
    // path that does not exist, which is recorded in its own entry.
    const std::vector<Case> cases = {
        {"lsListAsync", "{}", "InvalidParameterFormat", "Missing path parameter."},
        {"lsListAsync", "{\"pathList\": " + p + "}", "InvalidParameterFormat",
         "Path is not a list."},
        {"lsListAsync", "{\"pathList\": []}", "InvalidParameter", "Path cannot be an empty list."},
        {"lsListAsync", "{\"pathList\": [" + p + ", 7]}", "InvalidParameterFormat",
         "Failed to read parameters: "},
        {"lsAsync", "{}", "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: path"},
        {"lsAsync", "{\"path\": \"\"}", "InvalidParameter", "Failed to read parameters: "},
        {"duAsync", "{\"path\": 5}", "InvalidParameterFormat", "Failed to read parameters: "},
        {"mkFileAsync", "{\"path\": " + p + ", \"size\": \"x\"}", "InvalidParameterFormat",
         "Failed to read parameters: "},
        {"mkFileAsync", "{\"path\": " + p + "}", "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: size"},
        {"mvAsync", "{\"path\": " + p + ", \"newPath\": \"\"}", "InvalidParameter",
         "Failed to read parameters: "},
        {"rmAsync", "{\"path\": \"\"}", "InvalidParameter", "Failed to read parameters: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        Reply r = client->call(c.method, c.params);
        // Separates an error answer from a dropped connection. All cases share one client, so a
        // lost connection would spoil the ones after it; the listing at the end shows it still
        // works.
        ASSERT_TRUE(r.ok) << "connection lost";
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.errorType, c.errorType);
        EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    }
    EXPECT_TRUE(run("lsAsync", pathParam(dir.path())).success);
}

// ---- a real account in its sandbox ---------------------------------------------------------

// alice, confined to "data" (a local directory she owns) and, when s3rver runs, "cloud" (the
// whole bucket) and "cloud2" (the same bucket again).
class SandboxedAccount : public FileMethods {
protected:
    void SetUp() override {
        FileMethods::SetUp();
        accounts = std::make_unique<qvtest::TestAccounts>(std::vector<std::string>{"alice"},
                                                          std::set<std::string>{});
        // Skipping returns from SetUp and the test body is not run, but TearDown still is, so it
        // must cope with pointers that were not filled yet.
        if (!accounts->available())
            GTEST_SKIP() << "needs root to make a test account";
        // The account needs to pass through the directory above its root before it can reach the
        // root itself.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        root = at("root");
        fs::create_directories(root);
        ASSERT_EQ(qvtest::runProgram({"/bin/chown", accounts->name("alice"), root}).exitCode, 0);
        fs::create_directories(at("s3rver"));
        s3 = std::make_unique<qvtest::S3rver>(at("s3rver"), "qvbucket");
        s3Log = std::make_unique<qvtest::PrintFileOnFailure>(s3->logPath());
        std::string roots = "{\"data\": " + jsonText(root);
        // Without s3rver only "data" is mapped, so the local test still runs and the S3 test skips
        // itself.
        if (s3->ok()) {
            const std::string spec =
                "{\"type\": \"S3\", \"scheme\": \"http\", \"bucketName\": \"qvbucket\", "
                "\"endpointOverride\": " + jsonText(s3->endpoint()) +
                ", \"useVirtualAdressing\": false, \"accessKeyId\": \"S3RVER\", "
                "\"secretKey\": \"S3RVER\", \"path\": \"\"}";
            // Both names get the same specification on purpose: a move between them must be
            // refused although the bucket is the same.
            roots += ", \"cloud\": " + spec + ", \"cloud2\": " + spec;
        }
        roots += "}";
        // Mapping roots needs more than the fixture's client may do, so a separate client logs on
        // with the super word. The mapping is in place before alice logs on.
        Client admin(*server);
        ASSERT_TRUE(admin.login(kSuperWord));
        Reply set = admin.call("setSandboxMapping", "{\"userName\": " +
                                                        jsonText(accounts->name("alice")) +
                                                        ", \"sandboxRoots\": " + roots + "}");
        ASSERT_TRUE(set.success) << set.text;
        alice = std::make_unique<Client>(*server);
        Reply logged = alice->logon(accounts->name("alice"), qvtest::TestAccounts::password("alice"));
        ASSERT_TRUE(logged.success) << logged.text;
    }
    void TearDown() override {
        // Undone in reverse order: alice's connection first, then the log printer, whose path came
        // from s3, then s3 itself. The base TearDown stops the server last.
        alice.reset();
        s3Log.reset();
        s3.reset();
        FileMethods::TearDown();
    }
    Reply as(const std::string& method, const std::string& params) {
        return alice->run(method, params);
    }
    Reply move(const std::string& from, const std::string& to) {
        return as("mvAsync", "{\"path\": " + jsonText(from) + ", \"newPath\": " + jsonText(to) + "}");
    }

    std::unique_ptr<qvtest::TestAccounts> accounts;
    std::string root;
    std::unique_ptr<qvtest::S3rver> s3;
    std::unique_ptr<qvtest::PrintFileOnFailure> s3Log;
    std::unique_ptr<Client> alice;
};

TEST_F(SandboxedAccount, LocalRootIsListedChangedAndKeptClosed) {
    Reply roots = as("lsRootsAsync", "{}");
    ASSERT_TRUE(roots.success) << roots.text;
    const std::vector<std::string> names = namesOf((*roots.ret())["lsRoots"]);
    // Looks for one name and does not compare the whole list, because the cloud roots may be
    // listed too when s3rver runs.
    EXPECT_NE(std::find(names.begin(), names.end(), "data:/"), names.end())
        << ::testing::PrintToString(names);

    ASSERT_TRUE(as("mkdirAsync", pathParam("data:/a/b/c")).success);
    EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
    Reply again = as("mkdirAsync", pathParam("data:/a/b/c"));
    EXPECT_EQ(again.errorType, "FileSystemError");
    EXPECT_EQ(again.message, "Unable to create directory: directory already exists.");
    // Made as alice, not as the server's account.
    struct stat st;
    // The owner of the new directory is compared with the output of id -u, which ends in a line
    // feed.
    ASSERT_EQ(::stat((root + "/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(qvtest::runProgram({"/usr/bin/id", "-u", accounts->name("alice")}).out,
              std::to_string(st.st_uid) + "\n");

    ASSERT_TRUE(as("mkFileAsync", pathParam("data:/a/f", ", \"size\": 4096")).success);
    Reply ls = as("lsAsync", pathParam("data:/a", ", \"calculateHashType\": \"md5\""));
    ASSERT_TRUE(ls.success) << ls.text;
    const rapidjson::Value* f = entryNamed((*ls.ret())["ls"], "f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string((*f)["hash"].GetString()), "md5:" + md5sum(root + "/a/f"));
    // 4096 is the size of f alone; the directories around it add nothing.
    EXPECT_EQ((*as("duAsync", pathParam("data:/")).ret())["du"].GetUint64(), 4096u);

    ASSERT_TRUE(move("data:/a/f", "data:/a/b/g").success);
    EXPECT_TRUE(fs::exists(root + "/a/b/g"));

    // Out of the root: by "..", through a link, or as the target.
    fs::create_symlink("/etc", root + "/etc");
    // Each path is tried as a listing, as the source and target of a move, and as a removal.
    // Listing and removal report a FileSystemError, while a move reports InvalidParameter and
    // names the path at fault, which shows which of its two paths was refused.
    for (const std::string& p : {std::string("data:/../x"), std::string("data:/etc/hostname")}) {
        SCOPED_TRACE(p);
        Reply r = as("lsAsync", pathParam(p));
        EXPECT_EQ(r.errorType, "FileSystemError");
        EXPECT_NE(r.message.find("outside of the root directory"), std::string::npos) << r.message;
        Reply m = move(p, "data:/stolen");
        EXPECT_EQ(m.errorType, "InvalidParameter");
        EXPECT_TRUE(m.message.ends_with(" ('" + p + "')")) << m.message;
        Reply t = move("data:/a/b/g", p);
        EXPECT_EQ(t.errorType, "InvalidParameter");
        EXPECT_TRUE(t.message.ends_with("outside of the root directory. ('" + p + "')"))
            << t.message;
        EXPECT_EQ(as("rmAsync", pathParam(p)).errorType, "FileSystemError");
    }
    // The refused moves and removals must have left both sides as they were: the source in place,
    // the outside file in place and no "stolen".
    EXPECT_TRUE(fs::exists(root + "/a/b/g"));
    EXPECT_TRUE(fs::exists("/etc/hostname"));
    EXPECT_FALSE(fs::exists(root + "/stolen"));

    // A link inside the root is removed and moved itself, never what it names.
    fs::create_symlink(root + "/a/b", root + "/lnk");
    Reply movedLink = move("data:/lnk", "data:/lnk2");
    ASSERT_TRUE(movedLink.success) << movedLink.text;
    // is_symlink looks at the link itself, where exists would follow it to the directory and could
    // not tell the two apart.
    EXPECT_TRUE(fs::is_symlink(root + "/lnk2"));
    EXPECT_TRUE(fs::is_directory(root + "/a/b"));
    Reply removedLink = as("rmAsync", pathParam("data:/lnk2"));
    ASSERT_TRUE(removedLink.success) << removedLink.text;
    EXPECT_FALSE(fs::is_symlink(root + "/lnk2"));
    EXPECT_TRUE(fs::exists(root + "/a/b/g"));

    ASSERT_TRUE(as("rmAsync", pathParam("data:/a")).success);
    EXPECT_FALSE(fs::exists(root + "/a"));
}

TEST_F(SandboxedAccount, S3RootIsListedChangedAndKeptApart) {
    if (!s3->ok())
        GTEST_SKIP() << "s3rver is not available";
    ASSERT_TRUE(as("mkdirAsync", pathParam("cloud:/d")).success);
    Reply again = as("mkdirAsync", pathParam("cloud:/d"));
    EXPECT_EQ(again.errorType, "FileSystemError");
    EXPECT_EQ(again.message, "Unable to create directory: directory already exists.");

    // Populating a file is not offered on S3, and the error type differs from the usual
    // FileSystemError so that a client can tell "cannot" from "failed".
    Reply made = as("mkFileAsync", pathParam("cloud:/d/f", ", \"size\": 10"));
    EXPECT_EQ(made.errorType, "FileSystemOperationNotSupported");
    EXPECT_EQ(made.message,
              "Unable to make file: file population is not supported on S3 storage");

    s3::ClientConfiguration config;
    config.scheme = "http";
    config.endpointOverride = s3->endpoint();
    config.useVirtualAddressing = false;
    // Talks to the bucket directly, past the API: it supplies the object that mkFileAsync cannot
    // make and later checks the keys independently.
    s3::Client bucket(config, s3::Credentials{"S3RVER", "S3RVER", ""});
    const std::string data(3000, 'q');
    std::istringstream body(data);
    ASSERT_TRUE(bucket.putObject({"qvbucket", "t/obj", {&body, data.size()}, ""}).isSuccess());

    Reply top = as("lsAsync", pathParam("cloud:/"));
    // No directory "t" was made: it shows up because the key "t/obj" begins with it. "d" comes
    // from the mkdirAsync above.
    EXPECT_EQ(namesOf((*top.ret())["ls"]), (std::vector<std::string>{"d", "t"})) << top.text;
    Reply ls = as("lsAsync", pathParam("cloud:/t", ", \"calculateHashType\": \"md5\""));
    ASSERT_TRUE(ls.success) << ls.text;
    const rapidjson::Value& listing = (*ls.ret())["ls"];
    // An S3 listing offers just "s3", so asking for md5 gives entries without a hash and no error.
    EXPECT_EQ(hashTypesOf(listing), (std::vector<std::string>{"s3"}));
    EXPECT_EQ(namesOf(listing), (std::vector<std::string>{"obj"}));
    const rapidjson::Value* obj = entryNamed(listing, "obj");
    ASSERT_NE(obj, nullptr);
    EXPECT_FALSE(obj->HasMember("hash"));
    EXPECT_EQ((*obj)["size"].GetUint64(), 3000u);
    EXPECT_EQ((*obj)["access"].GetUint(), 6u);
    // Only the object counts; the directory "d" adds nothing to the sum.
    EXPECT_EQ((*as("duAsync", pathParam("cloud:/")).ret())["du"].GetUint64(), 3000u);

    // Moving a directory changes the keys below it: t/obj becomes u/obj, and the old key must be
    // gone, not left as a copy.
    ASSERT_TRUE(move("cloud:/t", "cloud:/u").success);
    Reply moved = as("lsAsync", pathParam("cloud:/u"));
    EXPECT_EQ(namesOf((*moved.ret())["ls"]), (std::vector<std::string>{"obj"})) << moved.text;
    EXPECT_FALSE(bucket.headObject("qvbucket", "t/obj").isSuccess());

    qvtest::writeFile(root + "/local", "local");
    Reply across = move("data:/local", "cloud:/local");
    EXPECT_EQ(across.errorType, "FileSystemOperationNotSupported");
    EXPECT_EQ(across.message, "Cannot move files between different types of sandboxes");
    // The refusal comes without side effects: the local file is still in its place.
    EXPECT_TRUE(fs::exists(root + "/local"));
    Reply unrelated = move("cloud:/u", "cloud2:/u");
    EXPECT_EQ(unrelated.errorType, "FileSystemOperationNotSupported");
    EXPECT_EQ(unrelated.message, "Cannot move files between unrelated sandboxes");

    // One key per removal: s3rver's own store trips over a marker deleted beside its objects.
    for (const char* path : {"cloud:/u", "cloud:/d"}) {
        Reply removed = as("rmAsync", pathParam(path));
        ASSERT_TRUE(removed.success) << removed.text;
    }
    EXPECT_FALSE(bucket.headObject("qvbucket", "u/obj").isSuccess());
    // An empty top level shows that the object under "u" and whatever stood for "d" are both gone.
    Reply gone = as("lsAsync", pathParam("cloud:/"));
    EXPECT_TRUE(namesOf((*gone.ret())["ls"]).empty()) << gone.text;
}

} // namespace
} // namespace vq

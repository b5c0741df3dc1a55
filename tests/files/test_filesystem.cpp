// Local listings and file operations on real trees: links (to an ancestor, to a file, dangling,
// looping, to a FIFO), FIFOs, dotfiles, transfer markers, names with '|', '\', CR and LF in
// both JSON forms (checked by an independent Python reader against os.listdir), hashes against
// md5sum, disk usage against a Python walk, roots of sandboxed users, and the successes and
// failures of makeFile, makeDirectory, removePath and movePath.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/base64.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/files/filesystem.h"
#include "server/manifests/syncfoldermanager.h"
#include "support/testsupport.h"
#include "tests/files/tokenshares.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;

// Pairs the path a caller typed with the local path the code under test works on. The two differ
// on purpose in many tests: files are touched at `local`, while error messages and listing paths
// are expected to show `input`, such as "data:/tree".
ResolvedPath resolved(const std::string& input, const std::string& local) {
    ResolvedPath p{fs::path(input)};
    p.resolved = local;
    return p;
}
// For calls where the shown path doesn't matter, so both halves are the same string.
ResolvedPath local(const std::string& path) { return resolved(path, path); }

// The digest is the first 32 characters of the output. Without -z, md5sum puts a backslash before
// the digest of a name holding a backslash or line break, which would shift that slice by one.
std::string md5sumOf(const std::string& path) {
    const qvtest::RunResult r = qvtest::runProgram({"/usr/bin/md5sum", "-z", path});   // -z: names unescaped
    EXPECT_EQ(0, r.exitCode) << r.out;
    return r.out.substr(0, 32);
}

// Sets access and modification time alike. The nanoseconds count forward from `seconds` even
// before 1970, so -2 with 500000000 means -1.5 s. With `link` set, a symbolic link itself is
// stamped instead of its target. A failed ASSERT here ends just this helper, not the calling test.
void setTimes(const std::string& path, i64 seconds, long nanos, bool link = false) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds;
    times[0].tv_nsec = times[1].tv_nsec = nanos;
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0))
        << path;
}

// Runs the calling thread's file accesses as "nobody", so that permission failures show even
// when the tests run as root.
class AsNobody {
public:
    // Leaving fsuid 0 also takes away the thread's right to override file permissions, which is
    // what makes mode bits count for root. A run as an ordinary user needs no switch, because the
    // modes used in these tests deny the owner as well. The calls return the previous id and do
    // not report failure, hence the discarded results.
    AsNobody() {
        if (qvtest::isRoot()) {
            (void)::setfsgid(65534);
            (void)::setfsuid(65534);
        }
    }
    // Runs at the end of the enclosing block, even when an ASSERT returns early, so later chmod
    // calls and the clean-up have root's file access again.
    ~AsNobody() {
        if (qvtest::isRoot()) {
            (void)::setfsuid(0);
            (void)::setfsgid(0);
        }
    }
    // A copy would switch back to root as soon as it was destroyed, while the first object was
    // still meant to hold the restriction.
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;
};

// The form depends on the listing: the default yields a "files" array, and resultAs set to
// "binary" yields the packed "filelist" string.
std::string listingJson(const FileListing& listing) {
    w4::json::Writer w;
    writeFileListing(w, listing);
    return w.getString();
}

// Returns a pointer into `listing.entries`, so the listing must outlive it and stay unchanged. A
// name that is not listed gives nullptr, which the tests use to prove absence.
const FileListing::Entry* find(const FileListing& listing, const std::string& name) {
    for (const FileListing::Entry& e : listing.entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

// <tmp>/tree: files, a sub-directory, links of every kind, a FIFO, dotfiles, transfer markers
// and names with the packed form's separators.
class ListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resolving the temporary directory first means the links below are the only ones in the
        // paths under test.
        base = fs::canonical(tmp.path()).string();
        ASSERT_EQ(0, ::chmod(base.c_str(), 0755));   // reachable by AsNobody
        tree = base + "/tree";
        fs::create_directories(tree + "/sub");
        qvtest::writeFile(tree + "/a.txt", "hello");
        // The fixed seed gives the same bytes on each run. The length of 70000 is used again as
        // the expected total in the disk usage test.
        std::mt19937 rng(7);
        std::string data(70000, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        qvtest::writeFile(tree + "/sub/inner.bin", data);
        // Each file holds its own name as content, so its size is the length of the name:
        // "pipe|name" has 9 bytes, a number the packed form is checked for. The marker-like names
        // probe the rule from both sides: ".qorpart_7" begins with its last dot and "c.qorpart"
        // lacks the underscore, so both stay visible, whereas "a.txt.qorpart_12" is hidden.
        for (const char* name : {".hidden", ".qorpart_7", "c.qorpart", "a.txt.qorpart_12",
                                 "b.qorbak_3", "x.y.qorbak_", "pipe|name", "line\nbreak",
                                 "back\\slash", "cr\rx", "\xc3\xa9t\xc3\xa9.txt"})
            qvtest::writeFile(tree + "/" + name, name);
        ASSERT_EQ(0, ::chmod((tree + "/a.txt").c_str(), 0500));
        ASSERT_EQ(0, ::mkfifo((tree + "/fifo").c_str(), 0600));
        // Relative targets are resolved from the link's own directory, so ".." leads to `base`, an
        // ancestor of the tree. Code that followed it while walking would come back into the tree.
        fs::create_symlink("..", tree + "/up");
        fs::create_symlink("a.txt", tree + "/file-link");
        fs::create_symlink("nope", tree + "/dangling");
        // The link names itself, so following it fails with a loop error rather than a missing
        // file.
        fs::create_symlink("loop", tree + "/loop");
        fs::create_symlink("fifo", tree + "/fifo-link");
        // Has to come after the contents are written, because writing would set the modification
        // time anew.
        setTimes(tree + "/a.txt", 1600000000, 700000000);
        setTimes(tree + "/.hidden", -2, 500000000);   // 1.5 s before 1970
    }

    // Calls listDirectory, checks the outcome against `expectOk` and hands back whatever was
    // filled in. The check is an EXPECT because ASSERT cannot be used in a function that returns a
    // value. The error text is copied out on success too.
    FileListing list(const ResolvedPath& path, bool statOnly, u32 hashTypes, bool expectOk = true,
                     std::string* errorOut = nullptr, const std::atomic<bool>* abortFlag = nullptr) {
        FileListing listing;
        std::string error;
        EXPECT_EQ(expectOk, listDirectory(path, statOnly, abortFlag, hashTypes, listing, &error))
            << error;
        if (errorOut)
            *errorOut = error;
        return listing;
    }

    qvtest::TempDir tmp;
    std::string base, tree;
};

TEST_F(ListingTest, OneLevelWithLinksMarkersFifosAndDotfiles) {
    const FileListing listing = list(resolved("data:/tree", tree), false, HashType_MD5);
    EXPECT_EQ("data:/tree", listing.path.string());

    struct Expected {
        std::string name;
        u16 type;
        bool hashed;
    };
    // The type is a set of bits: 1 for a link, 2 for a directory, 4 for a regular file. A link to
    // a directory is thus 1 + 2 = 3 and a link to a file 1 + 4 = 5. A link that is dangling,
    // looping or leads to a FIFO keeps the bare 1.
    const std::vector<Expected> expected = {
        {"a.txt", 4, true},         {"sub", 2, false},          {".hidden", 4, true},
        {".qorpart_7", 4, true},    {"c.qorpart", 4, true},     {"pipe|name", 4, true},
        {"line\nbreak", 4, true},   {"back\\slash", 4, true},   {"cr\rx", 4, true},
        {"\xc3\xa9t\xc3\xa9.txt", 4, true},
        {"up", 3, false},           {"file-link", 5, true},     {"dangling", 1, false},
        {"loop", 1, false},         {"fifo-link", 1, false},
    };
    // Together with the lookup of each expected name below, the equal count rules out extra
    // entries. It is an EXPECT so that a wrong count still lets the loop tell which name is
    // missing.
    EXPECT_EQ(expected.size(), listing.entries.size());
    for (const Expected& x : expected) {
        SCOPED_TRACE(x.name);
        const FileListing::Entry* e = find(listing, x.name);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(x.type, e->type);
        // md5sum follows links as well, so for "file-link" both sides are the digest of a.txt.
        if (x.hashed)
            EXPECT_EQ("md5:" + md5sumOf(tree + "/" + x.name), e->hash);
        else
            EXPECT_EQ("", e->hash);
    }
    // The FIFO itself is left out although the link to it is listed. For "x.y.qorbak_" the last
    // dot decides, and the marker needs no digits after its underscore.
    for (const char* hidden : {"fifo", "a.txt.qorpart_12", "b.qorbak_3", "x.y.qorbak_", ".", ".."})
        EXPECT_EQ(nullptr, find(listing, hidden)) << hidden;

    const FileListing::Entry* a = find(listing, "a.txt");
    EXPECT_EQ(5u, a->size);
    EXPECT_EQ(5u, a->access) << "owner r-x";
    EXPECT_EQ(1600000000, a->mtime);
    // The microsecond field carries whole seconds: the 700000000 ns set in SetUp are dropped,
    // leaving 1600000000 * 1000000.
    EXPECT_EQ(1600000000000000u, a->mtimeus);
    const FileListing::Entry* hidden = find(listing, ".hidden");
    // The file's time is -1.5 s; rounding down would give -2 instead.
    EXPECT_EQ(-1, hidden->mtime) << "truncated toward zero";
    // The field is unsigned, so a time before 1970 appears as the wrapped 64-bit value of
    // -1000000.
    EXPECT_EQ(static_cast<u64>(-1000000), hidden->mtimeus);
    EXPECT_EQ(5u, find(listing, "file-link")->size) << "the target's size";
    EXPECT_EQ(0u, find(listing, "sub")->size);
    EXPECT_EQ(7u, find(listing, "sub")->access);
}

TEST_F(ListingTest, HashesOfTheS3KindAndUnreadableFiles) {
    ASSERT_EQ(0, ::chmod((tree + "/sub/inner.bin").c_str(), 0));
    FileListing listing;
    std::string error;
    // The umask may have narrowed the mode of `tree`; without search permission there, the
    // restricted user would fail before reaching the file this test is about.
    ASSERT_EQ(0, ::chmod(tree.c_str(), 0755));
    {
        // The block limits the restriction to this one call, since the chmod that follows needs
        // the owner's or root's rights.
        AsNobody nobody;
        ASSERT_TRUE(listDirectory(resolved("/sub", tree + "/sub"), false, nullptr, HashType_S3,
                                  listing, &error))
            << error;
    }
    ASSERT_EQ(1u, listing.entries.size());
    // The failure is the hash field; the listing itself succeeds.
    EXPECT_EQ(0u, listing.entries[0].hash.find("Failed to open file: (Error code 0xd)"))
        << listing.entries[0].hash;

    // Making the file readable again shows that the earlier text in the hash field came from the
    // permission alone.
    ASSERT_EQ(0, ::chmod((tree + "/sub/inner.bin").c_str(), 0600));
    const FileListing again = list(local(tree + "/sub"), false, HashType_S3);
    ASSERT_EQ(1u, again.entries.size());
    // For this 70000-byte file the S3 kind is the plain MD5 digest under another prefix.
    EXPECT_EQ("s3:" + md5sumOf(tree + "/sub/inner.bin"), again.entries[0].hash);
    // An unsupported hash type is no error: the entry is listed and its hash stays empty.
    const FileListing plain = list(local(tree + "/sub"), false, HashType_SHA1);
    EXPECT_EQ("", plain.entries[0].hash) << "no local sha1";
}

TEST_F(ListingTest, AFileOrAStatOnlyDirectoryIsListedInItsParent) {
    struct Case {
        std::string input, local;
        bool statOnly;
        std::string path, name;
        u16 type;
    };
    // The shown path is split into parent and last component: "data:/tree/a.txt" gives the path
    // "data:/tree" and the name "a.txt". A trailing '/' is ignored, and "/" has no parent, so its
    // path is empty and its name is "/". A link given as the path itself is reported as its
    // target, type 4, not 5 as in a listing of its directory.
    const std::vector<Case> cases = {
        {"data:/tree/a.txt", tree + "/a.txt", false, "data:/tree", "a.txt", 4},
        {"data:/tree/file-link", tree + "/file-link", false, "data:/tree", "file-link", 4},
        {"data:/tree/sub", tree + "/sub", true, "data:/tree", "sub", 2},
        {"data:/tree/sub/", tree + "/sub/", true, "data:/tree", "sub", 2},
        {"/", tree, true, "", "/", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const FileListing listing = list(resolved(c.input, c.local), c.statOnly, HashType_MD5);
        EXPECT_EQ(c.path, listing.path.string());
        ASSERT_EQ(1u, listing.entries.size());
        EXPECT_EQ(c.name, listing.entries[0].name);
        EXPECT_EQ(c.type, listing.entries[0].type);
        EXPECT_EQ(c.type == 4 ? "md5:" + md5sumOf(tree + "/a.txt") : "",
                  listing.entries[0].hash);
    }
    // A FIFO (here through a link) is neither: no entries, and it is never opened.
    const FileListing fifo = list(local(tree + "/fifo-link"), false, HashType_MD5);
    // The call still succeeds, as the helper expects success by default; an empty listing is the
    // whole answer.
    EXPECT_TRUE(fifo.entries.empty());
}

TEST_F(ListingTest, SharedAndSyncFoldersCarryTheirFeatureBits) {
    fs::create_directories(tree + "/both");
    // Sync folders are registered by local path, whereas token shares below go by the display path
    // that the lambda maps onto the tree. Both must end up on the same entries.
    SyncFolderManager manager;
    std::string error;
    for (const char* dir : {"/sub", "/both"})
        ASSERT_TRUE(manager.registerSyncFolder("S-1-22-1-0", tree + dir, "root", "u", "ru", "r",
                                               "/r", "", 0, true, false, error));

    // An API token shares a folder by its display path.
    testfiles::TokenShares tokens([this](const std::string& path) { return tree + path; });
    ASSERT_TRUE(tokens.loaded().success) << tokens.loaded().message;
    // The file is shared as well, so that its feature of 0 further down shows the bit being
    // withheld from a file rather than a share that was not made.
    for (const char* dir : {"/a.txt", "/both"}) {
        const Response r = tokens.share(dir);
        ASSERT_TRUE(r.success) << r.message;
    }
    // Confirms the share by itself first; a missing bit below then points to the listing and not
    // to the set-up.
    ASSERT_TRUE(isTokenSharedPath(tree + "/both"));

    const FileListing listing = list(resolved("data:/tree", tree), false, 0);
    EXPECT_EQ(FileListing::Feature_SyncFolder, find(listing, "sub")->feature);
    EXPECT_EQ(FileListing::Feature_SyncFolder | FileListing::Feature_TokenShared,
              find(listing, "both")->feature);
    EXPECT_EQ(0u, find(listing, "a.txt")->feature) << "directories only";
    EXPECT_EQ(0u, find(listing, "up")->feature);
    // A stat-only listing builds its single entry for the directory itself, and that entry has to
    // carry the bits too.
    const FileListing self = list(resolved("data:/tree/sub", tree + "/sub"), true, 0);
    EXPECT_EQ(FileListing::Feature_SyncFolder, self.entries[0].feature);
}

TEST_F(ListingTest, Failures) {
    std::string error;
    list(resolved("data:/missing", tree + "/missing"), false, 0, false, &error);
    EXPECT_EQ("Failed to get status of path: (Error code 0x2) No such file or directory: "
              "\"data:/missing\"",
              error);
    // As an entry in its parent the dangling link is listed with type 1, but as the path to list
    // it is followed, and the missing target makes the whole call fail with code 2.
    list(resolved("data:/tree/dangling", tree + "/dangling"), false, 0, false, &error);
    EXPECT_EQ("Failed to get status of path: (Error code 0x2) No such file or directory: "
              "\"data:/tree/dangling\"",
              error);

    // Mode 0311 leaves search but no read permission, for the owner too. The status of the
    // directory can still be taken, so the failure comes from reading its names and has a
    // different message from the cases above.
    ASSERT_EQ(0, ::chmod((tree + "/sub").c_str(), 0311));
    {
        AsNobody nobody;
        list(resolved("data:/tree/sub", tree + "/sub"), false, 0, false, &error);
    }
    EXPECT_EQ("File operation failed: data:/tree/sub", error);

    // A name that is not UTF-8 cannot reach JSON.
    fs::create_directories(base + "/bad");
    qvtest::writeFile(base + "/bad/ok", "");
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text. One such name fails the whole listing,
    // even with the valid "ok" beside it.
    qvtest::writeFile(base + "/bad/\xff\xfe", "");
    list(resolved("/bad", base + "/bad"), false, 0, false, &error);
    EXPECT_EQ("File operation failed: /bad", error);

    // The flag is up before the call, so the cancellation doesn't depend on timing.
    std::atomic<bool> abort{true};
    list(local(tree), false, 0, false, &error, &abort);
    EXPECT_EQ("Operation canceled", error);
}

// The packed form is read back by Python and compared with os.listdir; the "files" form must
// carry the same entries with the keys in order.
TEST_F(ListingTest, BothJsonFormsCarryEveryName) {
    FileListing listing = list(resolved("data:/tree", tree), false, HashType_MD5);
    listing.supportedHashTypes = LOCAL_LISTING_HASH_TYPES;
    listing.error = "note";

    w4::JsonReader reader(false);
    // The text is kept besides the parsed tree, because the order of keys can be checked in the
    // text alone.
    const std::string filesJson = listingJson(listing);
    ASSERT_TRUE(reader.parse(filesJson));
    EXPECT_EQ("data:/tree", reader.root()["path"].string());
    EXPECT_EQ("note", reader.root()["error"].string());
    ASSERT_EQ(2u, reader.root()["supportedHashType"].items().size());
    EXPECT_EQ("md5", reader.root()["supportedHashType"][0].string());
    EXPECT_EQ("s3", reader.root()["supportedHashType"][1].string());
    const w4::JsonNode& files = reader.root()["files"];
    ASSERT_EQ(listing.entries.size(), files.items().size());
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        EXPECT_EQ(listing.entries[i].name, files[i]["name"].string());
        // An entry without a hash has no "hash" key at all, rather than an empty string.
        EXPECT_EQ(listing.entries[i].hash.empty(), files[i].find("hash") == nullptr);
    }
    // Takes the first occurrence of each key, so those from "name" onward belong to the first
    // entry. The closing quote in the pattern keeps "mtime" from matching "mtimeus".
    const size_t keys[] = {filesJson.find("\"path\""), filesJson.find("\"supportedHashType\""),
                           filesJson.find("\"error\""), filesJson.find("\"files\""),
                           filesJson.find("\"name\""), filesJson.find("\"type\""),
                           filesJson.find("\"feature\""), filesJson.find("\"size\""),
                           filesJson.find("\"mtime\""), filesJson.find("\"mtimeus\""),
                           filesJson.find("\"access\"")};
    for (size_t i = 1; i < std::size(keys); ++i)
        EXPECT_LT(keys[i - 1], keys[i]) << i;
    // This is the entry of ".hidden": the time before 1970 must be written as a signed number.
    EXPECT_NE(std::string::npos, filesJson.find("\"mtime\": -1,"));

    // The same listing is written a second time, so any difference between the two texts comes
    // from the chosen form.
    listing.resultAs = "binary";
    const std::string packedJson = listingJson(listing);
    w4::JsonReader packedReader(false);
    ASSERT_TRUE(packedReader.parse(packedJson));
    EXPECT_EQ(nullptr, packedReader.root().find("files"));
    const std::string filelist = packedReader.root()["filelist"].string();
    std::string packed(w4::base64DecodedSize(filelist), '\0');
    ASSERT_TRUE(w4::base64Decode(filelist, packed.data(), packed.size()));
    // "filelist" is the base64 text of exactly what packFileListingEntries returns, so the checks
    // on `packed` below hold for the JSON as well.
    EXPECT_EQ(packFileListingEntries(listing), packed);

    // The script undoes the packing on its own: a backslash takes the next character with it, a
    // bare '|' ends a field, and a bare line feed ends both the last field and the row.
    // "pipe\|name|4|" thus reads as "pipe|name" and "4". Each row must have 8 fields, with the
    // name first and the hash last. An unknown escape raises an error. The expected names are
    // derived from os.listdir by restating the rules for markers and FIFOs.
    const std::string script =
        "import os, stat\n"
        "text = I['packed'].decode()\n"
        "fields, cur, rows, i = [], '', [], 0\n"
        "while i < len(text):\n"
        "    c = text[i]\n"
        "    if c == '\\\\':\n"
        "        cur += {'\\\\': '\\\\', '|': '|', 'n': '\\n', 'r': '\\r'}[text[i + 1]]; i += 2; continue\n"
        "    if c == '|': fields.append(cur); cur = ''\n"
        "    elif c == '\\n': fields.append(cur); rows.append(fields); fields, cur = [], ''\n"
        "    else: cur += c\n"
        "    i += 1\n"
        "assert all(len(r) == 8 for r in rows), rows\n"
        "names = sorted(r[0] for r in rows)\n"
        "top = I['dir'].decode()\n"
        "def marker(n):\n"
        "    i = n.rfind('.')\n"
        "    return i > 0 and (n[i:].startswith('.qorpart_') or n[i:].startswith('.qorbak_'))\n"
        "def listable(p):\n"
        "    m = os.lstat(p).st_mode\n"
        "    return stat.S_ISLNK(m) or stat.S_ISDIR(m) or stat.S_ISREG(m)\n"
        "want = sorted(n for n in os.listdir(top) if not marker(n) and listable(os.path.join(top, n)))\n"
        "out('same', b'1' if names == want else repr((names, want)).encode())\n"
        "md5 = dict((r[0], r[7]) for r in rows)\n"
        "import hashlib\n"
        "bad = [n for n in names if os.path.isfile(os.path.join(top, n)) and\n"
        "       md5[n] != 'md5:' + hashlib.md5(open(os.path.join(top, n), 'rb').read()).hexdigest()]\n"
        "out('md5', repr(bad).encode())\n";
    // The inputs travel as hex, so line breaks, backslashes and non-ASCII bytes in the names reach
    // Python unchanged.
    const auto answer = qvtest::runPythonOnHexLines(
        "", script,
        {{"packed", qvtest::hex(reinterpret_cast<const u8*>(packed.data()), packed.size())},
         {"dir", qvtest::hex(reinterpret_cast<const u8*>(tree.data()), tree.size())}});
    auto text = [](const std::string& hexText) {
        const std::vector<u8> bytes = qvtest::unhex(hexText);
        return std::string(bytes.begin(), bytes.end());
    };
    // On a mismatch the answer holds both lists of names, which then show up in the failure
    // message.
    EXPECT_EQ("1", text(answer.at("same")));
    // The script collects the names whose hash differs from hashlib's result. It follows links, so
    // "file-link" is included.
    EXPECT_EQ("[]", text(answer.at("md5")));
    // The separators are escaped in the packed form only.
    EXPECT_NE(std::string::npos, packed.find("pipe\\|name|4|0|9|"));
    EXPECT_NE(std::string::npos, packed.find("line\\nbreak|4|"));
    EXPECT_NE(std::string::npos, packed.find("back\\\\slash|4|"));
    EXPECT_NE(std::string::npos, packed.find("cr\\rx|4|"));
    EXPECT_NE(std::string::npos, packed.find("\xc3\xa9t\xc3\xa9.txt|4|"));
    // The leading line feed ties the match to the start of a row.
    EXPECT_NE(std::string::npos, packed.find("\ndangling|1|0|0|"));
}

TEST_F(ListingTest, RootsOfUsers) {
    // A user with no roots is not confined, and is offered the file system's "/" as the single
    // root.
    User::Ptr everyone = User::makeProcessUser(RootPath());
    FileListing listing;
    // Stale entries put there in advance: listRoots has to replace the contents, not append to
    // them.
    listing.entries.resize(3);
    std::string error;
    EXPECT_TRUE(listRoots(*everyone, listing, &error));
    ASSERT_EQ(1u, listing.entries.size());
    EXPECT_EQ("/", listing.entries[0].name);
    EXPECT_EQ(FileListing::Type_Root | FileListing::Type_Directory, listing.entries[0].type);
    EXPECT_EQ("", listing.path.string());

    User::Ptr user = User::makeProcessUser(RootPath());
    // A reference to the user's own map, so the roots added here are the ones listRoots sees
    // later.
    SandboxRoots& roots = user->getRoots();
    // The empty name is shown as "/", and a named root as its name followed by ":/".
    roots.emplace("", SandboxRoot(PathSpecification::file(tree)));
    roots.emplace("data", SandboxRoot(PathSpecification::file(tree + "/sub")));
    roots.emplace("gone", SandboxRoot(PathSpecification::file(base + "/never-made")));
    PathSpecification bucket;
    bucket.type = PathType_S3;
    bucket.s3.bucketName = "bucket";
    roots.emplace("s3", SandboxRoot(bucket));
    for (auto& [name, root] : roots)
        (void)PathResolution::resolveRoot(name, root);

    FileListing sandboxed;
    EXPECT_TRUE(listRoots(*user, sandboxed, &error));
    struct Expected {
        const char* name;
        u16 type;
    };
    // Type 10 is the root bit 8 plus the directory bit 2. The root whose directory doesn't exist
    // stays in the list but has just the 8. The comparison goes by index, so the order of the
    // roots is checked too.
    const Expected expected[] = {{"/", 10}, {"data:/", 10}, {"gone:/", 8}, {"s3:/", 10}};
    ASSERT_EQ(std::size(expected), sandboxed.entries.size());
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(expected[i].name, sandboxed.entries[i].name);
        EXPECT_EQ(expected[i].type, sandboxed.entries[i].type) << expected[i].name;
    }
    EXPECT_EQ(0, sandboxed.entries[3].mtime) << "nothing local is asked about a bucket";
}

// The total of a Python walk that does not enter directory links and counts what os.stat
// (following links) calls a regular file.
u64 pythonDiskUsage(const std::string& top) {
    // os.walk doesn't descend into links by default, but it does open `top` even when that is a
    // link. A link to a file adds the size of its target, so a.txt counts again through
    // "file-link". Dangling and looping links raise OSError and are skipped. For a plain file the
    // walk yields nothing, and the second line of the script supplies the size.
    const std::string script =
        "import os, stat\n"
        "top = I['top'].decode(); total = 0\n"
        "if os.path.isfile(top): total = os.stat(top).st_size\n"
        "for root, dirs, files in os.walk(top):\n"
        "    for n in dirs + files:\n"
        "        try: st = os.stat(os.path.join(root, n))\n"
        "        except OSError: continue\n"
        "        if stat.S_ISREG(st.st_mode): total += st.st_size\n"
        "out('total', str(total).encode())\n";
    const auto answer = qvtest::runPythonOnHexLines(
        "", script, {{"top", qvtest::hex(reinterpret_cast<const u8*>(top.data()), top.size())}});
    const std::vector<u8> bytes = qvtest::unhex(answer.at("total"));
    return std::stoull(std::string(bytes.begin(), bytes.end()));
}

TEST_F(ListingTest, DiskUsageCountsFilesOnceAndEntersNoLinks) {
    fs::create_directories(tree + "/sub/deep/deeper");
    qvtest::writeFile(tree + "/sub/deep/deeper/x", std::string(12345, 'x'));
    // A walk that entered this link would go round without end.
    fs::create_symlink(tree, tree + "/sub/deep/back-to-top");
    // The last path is itself a link to a directory: given as the top it is entered, while the
    // same link met during the walk is not.
    for (const std::string& path : {tree, tree + "/sub", tree + "/a.txt", tree + "/up"}) {
        u64 total = 1;
        std::string error;
        ASSERT_TRUE(computeDiskUsage(resolved("x", path), nullptr, total, &error)) << error;
        EXPECT_EQ(pythonDiskUsage(path), total) << path;
        // Guards against both sides agreeing on zero because neither walk saw anything.
        EXPECT_GT(total, 0u);
    }
    for (const std::string& path : {tree + "/missing", tree + "/fifo", tree + "/fifo-link"}) {
        // Starts at 1 so that a call which left the total untouched would be noticed.
        u64 total = 1;
        // Unlike listDirectory, a missing path is a success with a total of 0, and the error
        // pointer may be null.
        ASSERT_TRUE(computeDiskUsage(local(path), nullptr, total, nullptr));
        EXPECT_EQ(0u, total) << path;
    }

    std::string error;
    u64 total = 0;
    std::atomic<bool> abort{true};
    EXPECT_FALSE(computeDiskUsage(local(tree), &abort, total, &error));
    EXPECT_EQ("Operation canceled", error);

    // An unreadable sub-directory is passed over; an unreadable top fails.
    ASSERT_EQ(0, ::chmod((tree + "/sub/deep").c_str(), 0));
    {
        AsNobody nobody;
        EXPECT_TRUE(computeDiskUsage(local(tree + "/sub"), nullptr, total, &error)) << error;
        // This is inner.bin alone. The 12345 bytes below "deep" are missing from the total, yet
        // the call succeeds.
        EXPECT_EQ(70000u, total);
        EXPECT_FALSE(computeDiskUsage(resolved("data:/sub/deep", tree + "/sub/deep"), nullptr,
                                      total, &error));
    }
    EXPECT_EQ("Failed to iterate over directory: (Error code 0xd) Permission denied: "
              "\"data:/sub/deep\"",
              error);
}

class FileOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(tmp.path()).string();
        ASSERT_EQ(0, ::chmod(base.c_str(), 0755));   // reachable by AsNobody
    }
    qvtest::TempDir tmp;
    std::string base;
};

TEST_F(FileOperationsTest, MakeFile) {
    std::string error;
    const std::string zeros = base + "/zeros";
    ASSERT_TRUE(makeFile(zeros, 1048576, false, false, &error)) << error;
    EXPECT_EQ(std::string(1048576, '\0'), qvtest::readFile(zeros));

    // An existing file is left alone unless it may be modified.
    qvtest::writeFile(base + "/kept", "content");
    // The call reports success although neither the size of 10 nor the random contents are
    // applied.
    ASSERT_TRUE(makeFile(base + "/kept", 10, true, false, &error));
    EXPECT_EQ("content", qvtest::readFile(base + "/kept"));
    // With the last argument true and a size of 0, the existing file is cut to nothing.
    ASSERT_TRUE(makeFile(base + "/kept", 0, false, true, &error));
    EXPECT_EQ("", qvtest::readFile(base + "/kept"));

    // Random contents: every byte written, two files differ; sizes off the 4-byte words.
    for (u64 size : {u64(1), u64(2049), u64(5003)}) {
        // Both files are reused in each round, so the later rounds also overwrite existing
        // contents. The sizes leave remainders when divided by 4: 2049 is 512 words and 1 byte,
        // 5003 is 1250 words and 3 bytes.
        ASSERT_TRUE(makeFile(base + "/r1", size, true, true, &error)) << error;
        ASSERT_TRUE(makeFile(base + "/r2", size, true, true, &error)) << error;
        const std::string r1 = qvtest::readFile(base + "/r1"), r2 = qvtest::readFile(base + "/r2");
        EXPECT_EQ(size, r1.size());
        EXPECT_EQ(size, r2.size());
        // Two random files of one byte are equal once in 256 runs, so the contents are compared
        // for the larger sizes alone.
        if (size > 1000) {
            EXPECT_NE(r1, r2);
            // 64 zero bytes in a row are practically impossible in random data, so such a run
            // would mean a stretch that was not written.
            EXPECT_EQ(std::string::npos, r1.find(std::string(64, '\0'))) << "no unfilled piece";
        }
    }
    ASSERT_TRUE(makeFile(base + "/empty-random", 0, true, false, &error));
    EXPECT_EQ("", qvtest::readFile(base + "/empty-random"));

    struct Failure {
        std::string path;
        bool modifyExisting;
        std::string error;
    };
    fs::create_directories(base + "/dir");
    ASSERT_EQ(0, ::mkfifo((base + "/fifo").c_str(), 0600));
    // The codes are errno values in hex, for example 0x15 = 21 for a directory. Being allowed to
    // leave an existing file alone covers regular files: a directory fails either way, and a FIFO
    // that may not be modified gives "File exists".
    const std::vector<Failure> failures = {
        {base + "/no/such/dir/f", false, "(Error code 0x2) No such file or directory"},
        {base + "/dir", false, "(Error code 0x15) Is a directory"},
        {base + "/dir", true, "(Error code 0x15) Is a directory"},
        // No reader on the FIFO: the open fails at once instead of waiting for one.
        {base + "/fifo", true, "(Error code 0x6) No such device or address"},
        {base + "/fifo", false, "(Error code 0x11) File exists"},
    };
    for (const Failure& f : failures) {
        // Without this, the message of the previous case could satisfy the comparison.
        error.clear();
        EXPECT_FALSE(makeFile(f.path, 16, false, f.modifyExisting, &error)) << f.path;
        EXPECT_EQ(f.error, error) << f.path << " modify " << f.modifyExisting;
    }
    EXPECT_TRUE(fs::is_directory(base + "/dir"));
}

TEST_F(FileOperationsTest, MakeDirectory) {
    fs::create_directories(base + "/a");
    std::string error;
    // Just "a" exists, so both "b" and "c" have to be made by the one call.
    ASSERT_TRUE(makeDirectory(resolved("data:/a/b/c", base + "/a/b/c"), &error)) << error;
    EXPECT_TRUE(fs::is_directory(base + "/a/b/c"));
    ASSERT_TRUE(makeDirectory(resolved("data:/t/", base + "/t/"), &error)) << error;
    EXPECT_TRUE(fs::is_directory(base + "/t"));

    // An existing directory is a failure here, with a message of its own and no error code; an
    // existing file, further down, reports the system's "File exists".
    EXPECT_FALSE(makeDirectory(resolved("data:/a/b", base + "/a/b"), &error));
    EXPECT_EQ("directory already exists.", error);
    qvtest::writeFile(base + "/file", "");
    EXPECT_FALSE(makeDirectory(resolved("data:/file/x", base + "/file/x"), &error));
    EXPECT_EQ("Failed to make directory: (Error code 0x14) Not a directory: \"data:/file/x\"",
              error);
    EXPECT_FALSE(makeDirectory(resolved("data:/file", base + "/file"), &error));
    EXPECT_EQ("Failed to make directory: (Error code 0x11) File exists: \"data:/file\"", error);
}

TEST_F(FileOperationsTest, RemovePathRemovesTreesButNeverFollowsLinks) {
    const std::string outside = base + "/outside";
    fs::create_directories(outside + "/keep");
    qvtest::writeFile(outside + "/keep/file", "precious");

    const std::string victim = base + "/victim";
    fs::create_directories(victim + "/d1/d2/d3");
    // Any of the 300 files left behind would keep the directory from being removed, so skipped
    // entries during the removal would show as a failure.
    for (int i = 0; i < 300; ++i)
        qvtest::writeFile(victim + "/d1/f" + std::to_string(i), "x");
    qvtest::writeFile(victim + "/d1/d2/d3/deep", "x");
    ASSERT_EQ(0, ::mkfifo((victim + "/d1/fifo").c_str(), 0600));
    fs::create_symlink(outside, victim + "/d1/link-out");
    fs::create_symlink(outside + "/keep/file", victim + "/file-link");

    std::string error;
    ASSERT_TRUE(removePath(resolved("data:/victim", victim), &error)) << error;
    // Takes the status without following links, so that even a dangling link left at this place
    // would be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    EXPECT_EQ("precious", qvtest::readFile(outside + "/keep/file"));

    // A link to a directory, even named with a trailing '/', goes alone.
    fs::create_symlink(outside, base + "/dir-link");
    // On Linux a trailing '/' makes the system follow the link, so the slash has to be dropped
    // before the path is removed, or the target would be affected.
    ASSERT_TRUE(removePath(resolved("data:/dir-link/", base + "/dir-link/"), &error)) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/dir-link")));
    EXPECT_EQ("precious", qvtest::readFile(outside + "/keep/file"));

    qvtest::writeFile(base + "/single", "");
    ASSERT_TRUE(removePath(local(base + "/single"), &error)) << error;
    EXPECT_FALSE(fs::exists(base + "/single"));

    // A missing path fails with a message that has another form and no error code.
    EXPECT_FALSE(removePath(resolved("data:/missing", base + "/missing"), &error));
    EXPECT_EQ("Unable to remove: 'data:/missing'", error);

    // What can be removed goes; the first failure stops the rest.
    fs::create_directories(base + "/locked/inner");
    qvtest::writeFile(base + "/locked/inner/f", "");
    // Deleting a file needs write permission on its directory. "inner" denies that and "locked"
    // grants it, so the failure comes from the file "f" inside.
    ASSERT_EQ(0, ::chmod((base + "/locked/inner").c_str(), 0555));
    ASSERT_EQ(0, ::chmod((base + "/locked").c_str(), 0777));
    {
        AsNobody nobody;
        EXPECT_FALSE(removePath(resolved("data:/locked", base + "/locked"), &error));
    }
    // The message names the path that was asked for, not the nested entry that could not be
    // removed.
    EXPECT_EQ("Unable to remove 'data:/locked': (Error code 0xd) Permission denied.", error);
    EXPECT_TRUE(fs::exists(base + "/locked/inner/f"));
}

TEST_F(FileOperationsTest, MovePath) {
    qvtest::writeFile(base + "/from", "new");
    qvtest::writeFile(base + "/to", "old");
    std::string error;
    // An existing target file is replaced without a question, and the source name is gone
    // afterwards.
    ASSERT_TRUE(movePath(resolved("data:/from", base + "/from"), resolved("data:/to", base + "/to"),
                         &error))
        << error;
    EXPECT_EQ("new", qvtest::readFile(base + "/to"));
    EXPECT_FALSE(fs::exists(base + "/from"));

    fs::create_directories(base + "/d/e");
    // A directory moves with its contents when the target name is free.
    ASSERT_TRUE(movePath(local(base + "/d"), local(base + "/moved"), &error)) << error;
    EXPECT_TRUE(fs::is_directory(base + "/moved/e"));

    EXPECT_FALSE(movePath(resolved("data:/nope", base + "/nope"),
                          resolved("data:/x", base + "/x"), &error));
    // Both shown paths appear in the message, and the system's reason follows them.
    EXPECT_EQ("Unable to move 'data:/nope' to 'data:/x': (Error code 0x2) No such file or "
              "directory.",
              error);
}

} // namespace
} // namespace vq

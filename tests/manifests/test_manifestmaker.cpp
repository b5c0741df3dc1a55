// The manifest maker's collection: a tree with links, dotfiles, receiver leftovers, odd names
// and patterns, collected plainly and in a sandbox, with and without links followed; named
// sources and their errors; explicit entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/fnv1a.h"
#include "server/manifests/manifestmaker.h"
#include "server/users/superusers.h"
#include "support/logcapture.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

using Maker = ManifestMaker;
using Entry = ManifestMaker::SourceEntry;

constexpr u64 MTIME = 1600000000123456ull;

// Patterns see absolute paths, so trees live beside the test program, whose path must not
// itself hold what the patterns below look for.
std::string treeParent() {
    const std::string dir = fs::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(dir.find("/scratch/"), std::string::npos) << dir;
    EXPECT_EQ(dir.find(".qor"), std::string::npos) << dir;
    return dir;
}

void makeFile(const fs::path& p, const std::string& data, mode_t mode = 0644) {
    qvtest::writeFile(p.string(), data);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    const timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

void makeLink(const fs::path& target, const fs::path& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

void makeFifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p; }

// A bound UNIX socket's file at p. Bound under a short directory and moved, since a tree's path
// may be longer than sun_path holds.
void makeSocket(const fs::path& p) {
    qvtest::TempDir shortDir;
    const std::string at = shortDir.file("s");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(at.size(), sizeof(addr.sun_path)) << at;
    std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int bindError = errno;
    ::close(fd);
    ASSERT_EQ(rc, 0) << std::strerror(bindError);
    ASSERT_EQ(::rename(at.c_str(), p.c_str()), 0) << std::strerror(errno) << " " << p;
}

// (src, dest, size, emptyDir, flags) of every entry, sorted; mtimes checked separately.
using Row = std::tuple<std::string, std::string, u64, int, u32>;
std::vector<Row> rows(const std::vector<Entry>& list) {
    std::vector<Row> out;
    for (const Entry& e : list)
        out.emplace_back(e.src.string(), e.dest.string(), e.size, e.emptyDir, e.flags);
    std::sort(out.begin(), out.end());
    return out;
}

class ManifestMakerTest : public testusers::UserStateTest {
protected:
    void SetUp() override {
        UserStateTest::SetUp();
        base = fs::canonical(dir.path());
        fs::create_directories(base / "src");
    }

    static User::Ptr plainUser() { return testusers::processUser(); }
    User::Ptr sandboxedUser() const { return testusers::processUser(base.string()); }
    static User::Ptr s3User() { return testusers::s3User(); }

    // src/
    //   a.txt (0755)  a.qorpart_b.txt  "we|rd\nname.txt"  empty.txt  b.bin  report.qorpart_7f
    //   .hidden.txt  .git/f.txt  d.qorpart_1/g.txt  keep.qorbak_2.d/h.txt
    //   fifo  fifolink.txt -> fifo  filelink.txt -> a.txt
    //   sub/c.txt  sub/scratch/d.txt  sub/loop -> ..  onlyother/e.bin  emptydir/
    void buildTree() {
        const fs::path s = base / "src";
        makeFile(s / "a.txt", "aaa", 0755);
        makeFile(s / "a.qorpart_b.txt", "q");
        makeFile(s / "we|rd\nname.txt", "ww");
        makeFile(s / "empty.txt", "");
        makeFile(s / "b.bin", "bb");
        makeFile(s / "report.qorpart_7f", "r");
        makeFile(s / ".hidden.txt", "h");
        for (const char* d : {".git", "d.qorpart_1", "keep.qorbak_2.d", "sub/scratch", "onlyother",
                              "emptydir"})
            fs::create_directories(s / d);
        makeFile(s / ".git/f.txt", "f");
        makeFile(s / "d.qorpart_1/g.txt", "g");
        makeFile(s / "keep.qorbak_2.d/h.txt", "h");
        makeFifo(s / "fifo");
        makeLink("fifo", s / "fifolink.txt");
        makeLink("a.txt", s / "filelink.txt");
        makeFile(s / "sub/c.txt", "cccc");
        makeFile(s / "sub/scratch/d.txt", "d");
        makeLink("..", s / "sub/loop");
        makeFile(s / "onlyother/e.bin", "e");
    }

    qvtest::TempDir dir{treeParent()};
    fs::path base;
};

// The whole tree, one mapping with include "*.txt" "*.qor*" and exclude "*/scratch/*": what is
// collected, where it goes and in which order, for a user with and without a sandbox, with
// links skipped or followed. Followed, the link to an ancestor is not walked again and the
// link to a FIFO is passed over instead of being opened.
TEST_F(ManifestMakerTest, TreeWithLinksDotfilesAndPatterns) {
    buildTree();
    struct Case {
        const char* label;
        bool sandboxed;
        u32 symlinkOptions;
    };
    const Case cases[] = {
        {"plain, links skipped", false, 0},
        {"plain, links followed", false, Maker::SymlinkOptions_Follow},
        {"sandboxed, links followed", true, Maker::SymlinkOptions_Follow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        User::Ptr user = c.sandboxed ? sandboxedUser() : plainUser();
        const std::string src = c.sandboxed ? "/src" : (base / "src").string();
        Maker::SourceMapping mapping{src, "/dest/root", {"*.txt", "*.qor*"}, {"*/scratch/*"}};
        Maker::FileLists lists;
        std::string error;
        ASSERT_TRUE(Maker::collectFiles(lists, {mapping}, *user, c.symlinkOptions, 0, &error))
            << error;
        EXPECT_EQ(error, "");
        EXPECT_TRUE(lists.lists[Maker::List_S3].empty());

        const std::string d = "/dest/root/";
        std::vector<Row> expected = {
            {src + "/a.txt", d + "a.txt", 3, 0, 1},
            {src + "/a.qorpart_b.txt", d + "a.qorpart_b.txt", 1, 0, 0},
            {src + "/we|rd\nname.txt", d + "we|rd\nname.txt", 2, 0, 0},
            {src + "/empty.txt", d + "empty.txt", 0, 0, 0},
            {src + "/sub/c.txt", d + "sub/c.txt", 4, 0, 0},
            {src + "/sub/scratch", d + "sub/scratch", 0, 1, 0},
            {src + "/onlyother", d + "onlyother", 0, 1, 0},
            {src + "/emptydir", d + "emptydir", 0, 1, 0},
        };
        if (c.symlinkOptions)
            expected.push_back({src + "/filelink.txt", d + "filelink.txt", 3, 0, 1});
        std::sort(expected.begin(), expected.end());
        const std::vector<Entry>& list = lists.lists[Maker::List_FileSystem];
        EXPECT_EQ(rows(list), expected);

        // A directory's own files come before anything below it; sub's file before its
        // empty subdirectory; times are the files' own.
        size_t lastTopFile = 0;
        size_t firstNested = list.size();
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string rel = list[i].dest.string().substr(d.size());
            const bool nested = rel.find('/') != std::string::npos || list[i].emptyDir;
            if (nested)
                firstNested = std::min(firstNested, i);
            else
                lastTopFile = i;
            EXPECT_EQ(list[i].mtime, list[i].emptyDir ? 0 : MTIME) << rel;
        }
        EXPECT_LT(lastTopFile, firstNested);
        auto at = [&](const std::string& rel) {
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i].dest.string() == d + rel)
                    return i;
            return list.size();
        };
        EXPECT_LT(at("sub/c.txt"), at("sub/scratch"));
        // Every destination is claimed once, by its own text.
        EXPECT_EQ(lists.destinations.size(), list.size());
        for (const Entry& e : list)
            EXPECT_EQ(lists.destinations.at(w4::fnv1a64(e.dest.string())), e.dest.string());
    }
}

using Skipped = Maker::SkippedEntry;
using Reason = Maker::SkipReason;

std::vector<Skipped> sortedSkips(std::vector<Skipped> skipped) {
    std::sort(skipped.begin(), skipped.end(), [](const Skipped& a, const Skipped& b) {
        return std::tie(a.path, a.reason) < std::tie(b.path, b.reason);
    });
    return skipped;
}

// Every skip is one WARNING line naming the path and the reason, and there are no others.
void expectOneWarningEach(const qvtest::LogCapture& log, const std::vector<Skipped>& skipped) {
    const std::vector<std::string> lines = log.texts(w4::LogLevel_Warning);
    EXPECT_EQ(lines.size(), skipped.size());
    for (const Skipped& s : skipped)
        EXPECT_EQ(log.count("Skipping \"" + s.path + "\": " +
                            std::string(Maker::skipReasonText(s.reason))),
                  1)
            << s.path;
}

// A walked tree with a FIFO, a socket, two links back to a directory on the walk's path and a
// pair of links that point at each other: the collection succeeds with every regular file, and
// each odd entry is named once with its reason, unless the patterns leave it out. Without links
// followed only the FIFO and the socket are met at all.
TEST_F(ManifestMakerTest, OddEntriesInAWalkAreNamedAndPassedOver) {
    const fs::path s = base / "src";
    makeFile(s / "a.txt", "aaa");
    fs::create_directories(s / "sub");
    makeFile(s / "sub/b.txt", "bb");
    makeFifo(s / "fifo");
    makeFifo(s / "sub/quiet.fifo");  // excluded by the pattern: no word needed
    makeSocket(s / "sock");
    makeLink(".", s / "self");
    makeLink("../sub", s / "sub/back");
    makeLink("y", s / "x");
    makeLink("x", s / "y");
    const std::string p = s.string();

    struct Case {
        const char* label;
        u32 symlinkOptions;
        u32 flags;
        std::vector<Skipped> skipped;
    };
    const std::vector<Skipped> special = {{p + "/fifo", Reason::Fifo},
                                          {p + "/sock", Reason::Socket}};
    std::vector<Skipped> all = special;
    all.insert(all.end(), {{p + "/self", Reason::DirectoryLinkLoop},
                           {p + "/sub/back", Reason::DirectoryLinkLoop},
                           {p + "/x", Reason::FileLinkLoop},
                           {p + "/y", Reason::FileLinkLoop}});
    const Case cases[] = {
        {"links followed", Maker::SymlinkOptions_Follow, 0, all},
        {"links followed, skipping errors", Maker::SymlinkOptions_Follow,
         Maker::CollectFlags_SkipErrors, all},
        {"links not followed", 0, 0, special},
    };
    User::Ptr user = plainUser();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::LogCapture log(w4::LogLevel_Error | w4::LogLevel_Warning);
        Maker::FileLists lists;
        std::string error;
        ASSERT_TRUE(Maker::collectFiles(lists, {{p, "/d", {}, {"*.fifo"}}}, *user,
                                        c.symlinkOptions, c.flags, &error))
            << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(rows(lists.lists[Maker::List_FileSystem]),
                  (std::vector<Row>{{p + "/a.txt", "/d/a.txt", 3, 0, 0},
                                    {p + "/sub/b.txt", "/d/sub/b.txt", 2, 0, 0}}));
        EXPECT_EQ(sortedSkips(lists.skipped), sortedSkips(c.skipped));
        expectOneWarningEach(log, c.skipped);
        EXPECT_TRUE(log.texts(w4::LogLevel_Error).empty());
    }
}

// A device in a walk, followed through a link too, is named like a FIFO. Making one needs the
// right to mknod.
TEST_F(ManifestMakerTest, DeviceInAWalkIsNamedAndPassedOver) {
    const fs::path s = base / "src";
    makeFile(s / "a.txt", "aaa");
    if (::mknod((s / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device file here: " << std::strerror(errno);
    makeLink("null", s / "nulllink");
    const std::string p = s.string();

    qvtest::LogCapture log(w4::LogLevel_Warning);
    Maker::FileLists lists;
    std::string error;
    ASSERT_TRUE(Maker::collectFiles(lists, {{p, "/d", {}, {}}}, *plainUser(),
                                    Maker::SymlinkOptions_Follow, 0, &error))
        << error;
    EXPECT_EQ(rows(lists.lists[Maker::List_FileSystem]),
              (std::vector<Row>{{p + "/a.txt", "/d/a.txt", 3, 0, 0}}));
    const std::vector<Skipped> expected = {{p + "/null", Reason::CharacterDevice},
                                           {p + "/nulllink", Reason::CharacterDevice}};
    EXPECT_EQ(sortedSkips(lists.skipped), expected);
    expectOneWarningEach(log, expected);
}

// Named sources: what each adds and the error each reports, with and without SkipErrors.
TEST_F(ManifestMakerTest, NamedSourcesAndTheirErrors) {
    const fs::path s = base / "src";
    makeFile(s / "one", "12345");
    makeFile(s / "two", "12");
    makeFifo(s / "fifo");
    makeLink("fifo", s / "fifolink");
    makeLink("one", s / "onelink");
    fs::create_directories(s / "withdangling");
    makeLink("nowhere", s / "withdangling/dangling");
    const std::string p = s.string();
    const u32 follow = Maker::SymlinkOptions_Follow;
    const u32 skip = Maker::CollectFlags_SkipErrors;
    const std::string collision = "Manifest collision '/d/x': " +
                                  std::to_string(w4::fnv1a64("/d/x")) + "=/d/x";

    struct Case {
        const char* label;
        std::vector<Maker::SourceMapping> mappings;
        u32 symlinkOptions;
        u32 flags;
        bool ok;
        std::string error;
        std::vector<std::string> dests;
        std::string logged;  // the ERROR line, when one is expected
    };
    const Case cases[] = {
        {"a file goes exactly to its dest", {{p + "/one", "/d/one", {}, {}}}, 0, 0, true, "",
         {"/d/one"}, ""},
        {"a missing source fails", {{p + "/none", "/d/x", {}, {}}, {p + "/one", "/d/one", {}, {}}},
         0, 0, false, "No such file or directory: " + p + "/none.", {}, ""},
        {"a missing source is skipped",
         {{p + "/none", "/d/x", {}, {}}, {p + "/one", "/d/one", {}, {}}},
         0, skip, true, "No such file or directory: " + p + "/none.", {"/d/one"}, ""},
        {"a relative source fails", {{"src/one", "/d/x", {}, {}}}, 0, 0, false,
         "Path src/one must be absolute.", {}, ""},
        {"a FIFO is refused even when skipping", {{p + "/fifo", "/d/x", {}, {}}}, 0, skip, false,
         "File type is not allowed: \"" + p + "/fifo\"", {}, ""},
        {"a link is skipped silently", {{p + "/onelink", "/d/x", {}, {}}}, 0, 0, true, "", {}, ""},
        {"a followed link collects its target", {{p + "/onelink", "/d/x", {}, {}}}, follow, 0,
         true, "", {"/d/x"}, ""},
        {"a followed link to a FIFO is refused", {{p + "/fifolink", "/d/x", {}, {}}}, follow, 0,
         false, "File type is not allowed: \"" + p + "/fifolink\"", {}, ""},
        {"a filtered file adds nothing", {{p + "/one", "/d/x", {}, {"*/one"}}}, 0, 0, true, "",
         {}, ""},
        {"two files to one dest fail", {{p + "/one", "/d/x", {}, {}}, {p + "/two", "/d/x", {}, {}}},
         0, 0, false, collision, {"/d/x"}, ""},
        {"two files to one dest: the second is skipped",
         {{p + "/one", "/d/x", {}, {}}, {p + "/two", "/d/x", {}, {}}}, 0, skip, true, collision,
         {"/d/x"}, "Skipping error file: " + p + "/two, error: " + collision},
        {"a dangling link in a walk fails", {{p + "/withdangling", "/d", {}, {}}}, follow, skip,
         false,
         "Failed to access file: No such file or directory: \"" + p + "/withdangling/dangling\"",
         {}, ""},
        {"a dangling link not followed: an empty directory",
         {{p + "/withdangling", "/d/w", {}, {}}},
         0, 0, true, "", {"/d/w"}, ""},
    };
    User::Ptr user = plainUser();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::LogCapture log(w4::LogLevel_Error);
        Maker::FileLists lists;
        std::string error;
        EXPECT_EQ(Maker::collectFiles(lists, c.mappings, *user, c.symlinkOptions, c.flags, &error),
                  c.ok);
        EXPECT_EQ(error, c.error);
        std::vector<std::string> dests;
        for (const Entry& e : lists.lists[Maker::List_FileSystem])
            dests.push_back(e.dest.string());
        EXPECT_EQ(dests, c.dests);
        const std::vector<std::string> lines = log.texts();
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        }
    }
}

// A followed link that leads out of the user's sandbox: its file is not read. Without
// SkipErrors the collection fails; with it the file is logged and left out.
TEST_F(ManifestMakerTest, FollowedLinkOutOfTheSandboxIsNotCollected) {
    qvtest::TempDir outside{treeParent()};
    makeFile(fs::path(outside.path()) / "secret", "secret");
    makeFile(base / "src/in.txt", "in");
    makeLink(fs::path(outside.path()) / "secret", base / "src/out.txt");
    User::Ptr user = sandboxedUser();
    const std::string refusal = "Input path /src/out.txt is located outside of the root directory.";

    Maker::FileLists lists;
    std::string error;
    EXPECT_FALSE(Maker::collectFiles(lists, {{"/src", "/d", {}, {}}}, *user,
                                     Maker::SymlinkOptions_Follow, 0, &error));
    EXPECT_EQ(error, refusal);

    qvtest::LogCapture log(w4::LogLevel_Error);
    Maker::FileLists skipped;
    ASSERT_TRUE(Maker::collectFiles(skipped, {{"/src", "/d", {}, {}}}, *user,
                                    Maker::SymlinkOptions_Follow, Maker::CollectFlags_SkipErrors,
                                    &error));
    EXPECT_EQ(rows(skipped.lists[0]), (std::vector<Row>{{"/src/in.txt", "/d/in.txt", 2, 0, 0}}));
    bool logged = false;
    for (const std::string& line : log.texts())
        logged |= line.find("Skipping file: " + base.string() + "/src/out.txt, error: " +
                            refusal) != std::string::npos;
    EXPECT_TRUE(logged);
}

// Explicit entries keep what the client stated, land in the list of their root's storage type,
// collide like collected ones, and must lie inside the user's roots.
TEST_F(ManifestMakerTest, ExplicitEntries) {
    makeLink("/etc", base / "esc");
    auto entry = [](const std::string& src, const std::string& dest, u64 size, u8 emptyDir,
                    u32 flags) {
        Entry e;
        e.src = src;
        e.dest = dest;
        e.size = size;
        e.mtime = 77;
        e.emptyDir = emptyDir;
        e.flags = flags;
        return e;
    };

    Maker::FileLists lists;
    std::string error;
    const std::vector<Entry> stated = {entry("/no/such/file", "out/f", 5, 0, 1),
                                       entry("/no/such/dir", "out/d", 0, 1, 0)};
    ASSERT_TRUE(Maker::addExplicitEntries(lists, stated, *plainUser(), &error)) << error;
    EXPECT_EQ(lists.lists[0], stated);

    EXPECT_FALSE(Maker::addExplicitEntries(lists, {entry("/x", "out/f", 1, 0, 0)}, *plainUser(),
                                           &error));
    EXPECT_EQ(error, "Manifest collision 'out/f': " + std::to_string(w4::fnv1a64("out/f")) +
                         "=out/f");

    Maker::FileLists cloud;
    ASSERT_TRUE(Maker::addExplicitEntries(cloud, {entry("/k/obj", "o", 3, 0, 0)}, *s3User(),
                                          &error));
    EXPECT_TRUE(cloud.lists[0].empty());
    ASSERT_EQ(cloud.lists[1].size(), 1u);
    EXPECT_EQ(cloud.lists[1][0].src, fs::path("/k/obj"));

    // Inside the sandbox a stated source may be missing; one reached out of it is refused.
    Maker::FileLists sandboxed;
    User::Ptr confined = sandboxedUser();
    EXPECT_TRUE(Maker::addExplicitEntries(sandboxed, {entry("/missing/f", "m", 1, 0, 0)},
                                          *confined, &error));
    EXPECT_FALSE(Maker::addExplicitEntries(sandboxed, {entry("/esc/passwd", "p", 1, 0, 0)},
                                           *confined, &error));
    EXPECT_EQ(error, "Input path /esc/passwd is located outside of the root directory.");
    EXPECT_EQ(sandboxed.lists[0].size(), 1u);
}

} // namespace
} // namespace vq

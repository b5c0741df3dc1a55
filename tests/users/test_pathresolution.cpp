// Path resolution inside sandbox roots on a real directory tree with symbolic links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/filesystem.hpp>

#include "server/users/pathresolution.h"
#include "support/testsupport.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

// <tmp>/data        root "data": a/b/, file.txt, C:/x/, links
// <tmp>/home        root "": a/b/
// <tmp>/outside/
class PathResolutionTest : public ::testing::Test {
protected:
    // Builds the tree and resolves both roots before each test, because resolvePath works only in
    // roots that resolveRoot has already accepted. A failed assertion here keeps the test body
    // from running.
    void SetUp() override {
        // Results come back in canonical form, so the expected strings must be built from a
        // canonical base.
        base = fs::canonical(mTmp.path()).string();
        data = base + "/data";
        home = base + "/home";
        fs::create_directories(data + "/a/b");
        fs::create_directories(data + "/C:/x");
        fs::create_directories(home + "/a/b");
        fs::create_directories(base + "/outside");
        qvtest::writeFile(data + "/file.txt", "x");
        // The four links cover the cases that matter: an existing target outside the root, one
        // inside it, a missing target inside it, and an outside directory in which the tests can
        // create files themselves.
        fs::create_symlink("/etc", data + "/etc-link");
        fs::create_symlink(data + "/a", data + "/inner-link");
        fs::create_symlink(data + "/nope", data + "/dangling");
        fs::create_symlink(base + "/outside", data + "/out-link");

        // The key is the part of the input before the colon. The root with the empty key serves
        // inputs that name no root, such as "/a/b" and ":/a/b".
        roots.emplace("data", SandboxRoot(PathSpecification::file(data)));
        roots.emplace("", SandboxRoot(PathSpecification::file(home)));
        for (auto& [name, root] : roots)
            ASSERT_EQ(PathResolution::Root_Resolved, PathResolution::resolveRoot(name, root))
                << root.errorText;
    }

    // The resolved path, or "!" followed by the error.
    std::string resolve(const std::string& input, bool allowMissing = false,
                        bool resolveFinalLink = false, const SandboxRoots* r = nullptr) {
        // A null r selects the roots of the fixture. To act as a user without a sandbox, a test
        // has to pass a pointer to an empty container. Successful results are absolute paths here,
        // so a leading "!" cannot be mistaken for one.
        ResolvedPath p(input);
        std::string error;
        if (!PathResolution::resolvePath(r ? *r : roots, p, &error, nullptr, allowMissing,
                                         resolveFinalLink))
            return "!" + error;
        return p.resolved.string();
    }

    qvtest::TempDir mTmp;
    std::string base, data, home;
    // A ResolvedPath keeps a pointer to its entry in this container, so the container has to
    // outlive the paths resolved against it.
    SandboxRoots roots;
};

TEST_F(PathResolutionTest, SandboxedPathsResolveInsideTheirRoot) {
    EXPECT_EQ(data + "/a/b", resolve("data:/a/b"));
    EXPECT_EQ(home + "/a/b", resolve("/a/b"));
    EXPECT_EQ(home + "/a/b", resolve(":/a/b"));
    EXPECT_EQ(data + "/a/b", resolve("data:/inner-link/b")) << "a link to inside the root is fine";
    EXPECT_EQ(data + "/file.txt", resolve("data:/a/../file.txt"));
    // "C:" is a plain name on this system.
    EXPECT_EQ(data + "/C:/x", resolve("data:/C:/x"));
    // With allowMissing the last name need not exist; the existing part is resolved and "new" is
    // put behind it.
    EXPECT_EQ(data + "/C:/new", resolve("data:/C:/new", true));
}

TEST_F(PathResolutionTest, SandboxedRefusalsCarryTheirMessages) {
    struct Case {
        const char* input;
        std::string error;
    };
    // The messages quote the input as typed, so a refusal does not reveal the real directory. What
    // counts for "outside" is where the path ends, not each step on the way: "/a/../../x" ends
    // beside the root and is refused, while "/a/../../data/a" leaves it and comes back. A
    // backslash is no separator here, which makes "\a" a relative name.
    const Case cases[] = {
        {"", "Input path can not be empty."},
        {"data:a/b", "Path data:a/b must be absolute."},
        {"data:\\a", "Path data:\\a must be absolute."},
        {"data:/../x", "Input path data:/../x is located outside of the root directory."},
        {"data:/a/../../x", "Input path data:/a/../../x is located outside of the root directory."},
        {"data:/etc-link", "Input path data:/etc-link is located outside of the root directory."},
        {"data:/etc-link/passwd",
         "Input path data:/etc-link/passwd is located outside of the root directory."},
        {"data://host/x", "Input path data://host/x cannot contain a root path (e.g. drive letter)."},
        {"x:/a", "No such root path: x"},
        // Missing targets outside the root look the same as existing ones.
        {"data:/../no-such-file", "Input path data:/../no-such-file is located outside of the root directory."},
        {"data:/etc-link/no-such-file",
         "Input path data:/etc-link/no-such-file is located outside of the root directory."},
        {"data:/nope", "Failed to resolve path: (Error code 0x2) No such file or directory: "
                       "\"data:/nope\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ("!" + c.error, resolve(c.input)) << c.input;
    // "data:/a/../../data/a" names the root's own directory again: it stays inside.
    EXPECT_EQ(data + "/a", resolve("data:/a/../../data/a"));
    // The outside link is refused as soon as its target exists.
    qvtest::writeFile(base + "/outside/x", "");
    EXPECT_EQ("!Input path data:/out-link/x is located outside of the root directory.",
              resolve("data:/out-link/x"));
    // The link is followed although "new" does not exist, giving /etc/new. Judging only complete,
    // existing paths would let a file be created outside the root.
    EXPECT_EQ("!Input path data:/etc-link/new is located outside of the root directory.",
              resolve("data:/etc-link/new", true));
    // A missing name cancelled by ".." must not hide the link that follows it.
    EXPECT_EQ("!Input path data:/missing/../etc-link/new is located outside of the root "
              "directory.",
              resolve("data:/missing/../etc-link/new", true));
    EXPECT_EQ("!Input path data:/missing/../out-link/x is located outside of the root directory.",
              resolve("data:/missing/../out-link/x"));
    // The same detour over a missing name is accepted when the link leads inside: inner-link
    // stands for data/a, so the result is data/a/new.
    EXPECT_EQ(data + "/a/new", resolve("data:/missing/../inner-link/new", true));
    // A link whose target is missing is followed by whatever is created through it.
    fs::create_symlink(base + "/outside/new", data + "/dangling-out");
    fs::create_symlink(base + "/outside/no-dir", data + "/dangling-dir");
    // A relative target counts from the directory of the link, so this one leads to
    // data/dangling-out and from there outside. Checking a single link would miss it.
    fs::create_symlink("dangling-out", data + "/dangling-chain");
    for (const char* input :
         {"data:/dangling-out", "data:/dangling-dir/x/y", "data:/dangling-chain"})
        EXPECT_EQ("!Input path " + std::string(input) +
                      " is located outside of the root directory.",
                  resolve(input, true))
            << input;
    // The result names the link and not its target, data/nope; the target is looked at only to
    // decide whether it lies inside.
    EXPECT_EQ(data + "/dangling", resolve("data:/dangling", true)) << "its target is inside";
    // Without allowMissing the link itself is named (to remove it, for instance).
    EXPECT_EQ(data + "/dangling-out", resolve("data:/dangling-out"));
}

TEST_F(PathResolutionTest, AllowMissingAndTrailingSeparators) {
    EXPECT_EQ(data + "/a/new.txt", resolve("data:/a/new.txt", true));
    // A trailing separator survives even when several levels are missing, so callers can still see
    // that a directory was meant.
    EXPECT_EQ(data + "/a/new/deeper/", resolve("data:/a/new/deeper/", true));
    EXPECT_EQ(data + "/a/b/", resolve("data:/a/b/"));
    // A final "." is dropped together with the separator before it, while "./" leaves one
    // separator behind. The root itself follows the same rule in the two lines after.
    EXPECT_EQ(data + "/a/b", resolve("data:/a/b/."));
    EXPECT_EQ(data + "/a/b/", resolve("data:/a/b/./"));
    EXPECT_EQ(data + "/", resolve("data:/"));
    EXPECT_EQ(data, resolve("data:/."));

    // Status: examined without allowMissing, left undetermined with it.
    ResolvedPath examined("data:/a");
    ASSERT_TRUE(PathResolution::resolvePath(roots, examined, nullptr, nullptr, false, false));
    EXPECT_EQ(fs::directory_file, examined.status.type());
    ResolvedPath fresh("data:/a/new");
    // These are the values of a record that nothing has examined. Finding them again after the
    // call shows that the disk status was not stored; an examined missing file would have the type
    // file_not_found.
    EXPECT_EQ(fs::type_unknown, fresh.status.type());
    EXPECT_EQ(fs::perms_not_known, fresh.status.permissions());
    ASSERT_TRUE(PathResolution::resolvePath(roots, fresh, nullptr, nullptr, true, false));
    EXPECT_EQ(fs::type_unknown, fresh.status.type());
    EXPECT_EQ(fs::perms_not_known, fresh.status.permissions());
    // The same object and not a copy, so the caller can reach the root's settings through the
    // path.
    EXPECT_EQ(&roots.at("data"), fresh.root);
    EXPECT_EQ(data + "/a/new", fresh.displayString());
}

TEST_F(PathResolutionTest, FinalLinkIsResolvedOnlyWhenAsked) {
    ResolvedPath link("data:/dangling");
    // The target of the link is missing, but the link itself exists and is what gets examined, so
    // the call succeeds and reports the type of the link.
    ASSERT_TRUE(PathResolution::resolvePath(roots, link, nullptr, nullptr, false, false));
    EXPECT_EQ(data + "/dangling", link.resolved.string());
    EXPECT_EQ(fs::symlink_file, link.status.type());
    // With resolveFinalLink the target has to exist. The error quotes the link as it was typed and
    // not the name it points to.
    EXPECT_EQ("!Failed to resolve path: (Error code 0x2) No such file or directory: "
              "\"data:/dangling\"",
              resolve("data:/dangling", false, true));
}

TEST_F(PathResolutionTest, UsersWhoAreNotSandboxedNameAbsolutePaths) {
    // An empty container stands for a user without a sandbox. The input is then taken as a plain
    // absolute path, and nothing is split off as a root name.
    const SandboxRoots none;
    EXPECT_EQ(data, resolve(data, false, false, &none));
    EXPECT_EQ(data + "/", resolve(data + "/", false, false, &none));
    // Unlike in a sandbox, where "data:/." gives the directory without a separator, the final "."
    // here leaves the separator in place. For "/." that keeps the result from becoming empty.
    EXPECT_EQ(data + "/", resolve(data + "/.", false, false, &none));
    EXPECT_EQ("/", resolve("/.", false, false, &none));
    EXPECT_EQ("!Path \\data must be absolute.", resolve("\\data", false, false, &none));
    EXPECT_EQ("!Path data/x must be absolute.", resolve("data/x", false, false, &none));
    EXPECT_EQ("!No such file or directory: " + data + "/nope.",
              resolve(data + "/nope", false, false, &none));
    EXPECT_EQ(data + "/nope", resolve(data + "/nope", true, false, &none));
    EXPECT_EQ("!Input path can not be empty.", resolve("", false, false, &none));
    // No canonicalisation: the user's own rights decide.
    EXPECT_EQ(data + "/etc-link", resolve(data + "/etc-link", false, false, &none));
    ResolvedPath p(data);
    ASSERT_TRUE(PathResolution::resolvePath(none, p, nullptr, nullptr, false, false));
    // No root belongs to such a path, so code that uses the pointer must test it first; the
    // storage type then is the file system.
    EXPECT_EQ(nullptr, p.root);
    EXPECT_EQ(PathType_File, p.storageType());
}

TEST_F(PathResolutionTest, RootsThatDoNotResolveKeepTheirReason) {
    SandboxRoots r;
    r.emplace("gone", SandboxRoot(PathSpecification::file(base + "/gone")));
    r.emplace("file", SandboxRoot(PathSpecification::file(data + "/file.txt")));
    r.emplace("rel", SandboxRoot(PathSpecification::file("relative/dir")));
    // Root_Error means the directory could not be reached. Root_Refused, used for the plain file
    // and the relative path below, means that the configured path is of an unsuitable kind.
    EXPECT_EQ(PathResolution::Root_Error, PathResolution::resolveRoot("gone", r.at("gone")));
    EXPECT_EQ("Failed to resolve sandbox directory gone :(Error code 0x2) No such file or directory",
              r.at("gone").errorText);
    EXPECT_EQ(PathResolution::Root_Refused, PathResolution::resolveRoot("file", r.at("file")));
    EXPECT_EQ("Sandbox path file must be a directory.", r.at("file").errorText);
    EXPECT_EQ(PathResolution::Root_Refused, PathResolution::resolveRoot("rel", r.at("rel")));
    EXPECT_EQ("Sandbox directory rel must be an absolute path.", r.at("rel").errorText);

    // Until the next logon every path in it fails with the stored text, even once it exists.
    fs::create_directories(base + "/gone/a");
    // The directory now exists, yet the failure stays: resolvePath uses the state stored in the
    // root and does not try to resolve it again.
    EXPECT_EQ("!Failed to resolve sandbox directory gone :(Error code 0x2) No such file or "
              "directory",
              resolve("gone:/a", false, false, &r));
    std::string error;
    // findRoot takes the bare name and gives null for a root that did not resolve. getRoot takes a
    // whole input path and returns the entry whether it resolved or not, so its callers have to
    // check that themselves.
    EXPECT_EQ(nullptr, PathResolution::findRoot(r, "gone", &error));
    SandboxRoot* found = nullptr;
    EXPECT_TRUE(PathResolution::getRoot(r, &found, "gone:/a", &error));
    EXPECT_EQ(&r.at("gone"), found);
    EXPECT_FALSE(PathResolution::getRoot(r, &found, "nope:/a", &error));
    EXPECT_EQ("No such root path: nope", error);
    SandboxRoots none;
    // Without any roots getRoot succeeds and hands back null, so a true result alone does not mean
    // that there is a root to use.
    EXPECT_TRUE(PathResolution::getRoot(none, &found, "x:/a", &error));
    EXPECT_EQ(nullptr, found);
}

// Nothing is asked of the storage service in these checks; the prefix and the path are handled as
// text, with no links to follow.
TEST_F(PathResolutionTest, S3RootsAreCheckedLexically) {
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.s3.bucketName = "bucket";
    spec.path = "/prefix";
    SandboxRoots r;
    r.emplace("s3", SandboxRoot(spec));
    // The root stored above holds its own copy of the specification, so changing spec for the next
    // one leaves it alone; "s3" still answers with /prefix below.
    spec.path = "";
    r.emplace("whole", SandboxRoot(spec));
    spec.path = "prefix";
    r.emplace("bad", SandboxRoot(spec));
    // Only "bad" is refused, because its prefix lacks the leading slash.
    for (auto& [name, root] : r)
        EXPECT_EQ(name == "bad" ? PathResolution::Root_Refused : PathResolution::Root_Resolved,
                  PathResolution::resolveRoot(name, root))
            << name;
    EXPECT_EQ("Sandbox directory bad must be an absolute path.", r.at("bad").errorText);

    ResolvedPath p("s3:/a/b");
    ASSERT_TRUE(PathResolution::resolvePath(r, p, nullptr, nullptr, false, false));
    // The prefix is put before the path inside the root to form the key path. displayString adds
    // the bucket in front, so the text shown to users differs from the path used for access.
    EXPECT_EQ("/prefix/a/b", p.resolved.string());
    EXPECT_EQ("s3://bucket/prefix/a/b", p.displayString());
    EXPECT_EQ(PathType_S3, p.storageType());
    EXPECT_EQ("/a/b", resolve("whole:/a/b", false, false, &r));
    // The "." is removed by text alone, and the next line shows that a trailing separator is kept,
    // as it is for directories on disk.
    EXPECT_EQ("/prefix/a/b", resolve("s3:/a/./b", false, false, &r));
    EXPECT_EQ("/prefix/a/", resolve("s3:/a/", false, false, &r));
    EXPECT_EQ("!Input path s3:/../x is located outside of the root directory.",
              resolve("s3:/../x", false, false, &r));
    EXPECT_EQ("!Path s3:a must be absolute.", resolve("s3:a", false, false, &r));
}

TEST_F(PathResolutionTest, PathsWithANulAreRefused) {
    // The key "/prefix/.." once came out of "s3:/..<NUL>:/in": the part behind the NUL was
    // checked, the part before it used.
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.s3.bucketName = "bucket";
    spec.path = "/prefix";
    // A copy of the resolved roots, so the extra entry stays local to this test and "data" needs
    // no second resolution.
    SandboxRoots r = roots;
    r.emplace("s3", SandboxRoot(spec));
    ASSERT_EQ(PathResolution::Root_Resolved, PathResolution::resolveRoot("s3", r.at("s3")));
    const SandboxRoots none;
    const std::string refused = "!Input path can not contain a NUL character.";
    using namespace std::string_literals;
    // The s suffix keeps the full length of each literal. A plain character pointer would end at
    // the NUL, and the test would check only the harmless first part.
    for (const std::string& input : {"s3:/..\0:/in"s, "data:/a\0/../../outside"s, "/a/b\0x"s}) {
        // The trace shows just the part before the NUL, which is enough to tell the inputs apart.
        SCOPED_TRACE(input.substr(0, input.find('\0')));
        EXPECT_EQ(refused, resolve(input, false, false, &r));
        EXPECT_EQ(refused, resolve(input, true, true, &r));
        // The refusal does not depend on a sandbox: it holds without roots, and allowMissing does
        // not lift it either.
        EXPECT_EQ(refused, resolve(input, true, false, &none));
    }
}

TEST_F(PathResolutionTest, AppendRelativePathBuildsChildRecords) {
    ResolvedPath dir("data:/a");
    ASSERT_TRUE(PathResolution::resolvePath(roots, dir, nullptr, nullptr, false, false));
    ResolvedPath child;
    // The name is added to the typed path and to the resolved one alike, so the two stay in step
    // and the child can be shown and opened without another resolution.
    ASSERT_TRUE(appendRelativePath(dir, "a.txt", &child));
    EXPECT_EQ("data:/a/a.txt", child.input.string());
    EXPECT_EQ(data + "/a/a.txt", child.resolved.string());
    EXPECT_EQ(dir.root, child.root);
    // The status is carried over from the directory. There is no a.txt in the tree, so this says
    // nothing about the child, and a caller that needs its real type has to ask for it.
    EXPECT_EQ(dir.status.type(), child.status.type());
    // A leading slash does not make the name start again at the top; it is still placed below dir.
    ASSERT_TRUE(appendRelativePath(dir, "/sub/b.txt", &child));
    EXPECT_EQ("data:/a/sub/b.txt", child.input.string());
    EXPECT_EQ(data + "/a/sub/b.txt", child.resolved.string());
    // Kept for comparison: a refused name, here one with a root name of its own, must leave the
    // target record unchanged.
    ResolvedPath kept = child;
    EXPECT_FALSE(appendRelativePath(dir, "//host/x.txt", &child));
    EXPECT_EQ(kept.input, child.input);
    EXPECT_EQ(kept.resolved, child.resolved);
    // An empty name is accepted and gives a record equal to the directory.
    ASSERT_TRUE(appendRelativePath(dir, "", &child));
    EXPECT_EQ(dir.input, child.input);
    EXPECT_EQ(dir.resolved, child.resolved);
    // The target may be null when only the validity of the name is of interest.
    EXPECT_TRUE(appendRelativePath(dir, "x", nullptr));
}

TEST_F(PathResolutionTest, PathHelpers) {
    struct Split {
        const char* input;
        const char* root;
        const char* rest;
    };
    // Only a plain name directly before the first colon counts as a root. In "/a:b" a slash comes
    // before the colon and in "d.x:/a" there is a dot in the name, so both stay whole with an
    // empty root. "C:\x" does split, and the name "C" is then looked up like any other.
    const Split splits[] = {
        {"data:/a", "data", "/a"}, {":/a", "", "/a"}, {"/a:b", "", "/a:b"},
        {"d.x:/a", "", "d.x:/a"},  {"data", "", "data"}, {"C:\\x", "C", "\\x"},
    };
    for (const Split& s : splits) {
        std::string root, rest;
        splitSandboxPath(s.input, root, rest);
        EXPECT_EQ(s.root, root) << s.input;
        EXPECT_EQ(s.rest, rest) << s.input;
    }
    struct Norm {
        const char* input;
        const char* out;  // nullptr: refused
    };
    // Here ".." may never rise above the start: "/a/../.." goes one level down, back to the start
    // and then above it, which is refused. An empty path is valid and stays empty, whereas "a/b"
    // is refused for its missing slash.
    const Norm norms[] = {
        {"", ""},         {"/a/b", "/a/b"},   {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},
        {"/../x", nullptr}, {"a/b", nullptr}, {"//host/x", nullptr}, {"/a/../..", nullptr},
    };
    for (const Norm& n : norms) {
        fs::path out;
        EXPECT_EQ(n.out != nullptr, normalizeSandboxRelativePath(n.input, &out)) << n.input;
        // The output is compared only after success, as a refused path promises nothing about it.
        if (n.out) {
            EXPECT_EQ(n.out, out.string()) << n.input;
        }
    }
}

// The cached forms must equal boost's own, links and missing tails included.
TEST_F(PathResolutionTest, CachedCanonicalFormsEqualBoosts) {
    // One cache serves all the paths, so later ones meet entries left by earlier ones; a wrong
    // entry would show up as a difference from boost.
    CanonicalPathCache cache;
    for (const std::string& p :
         {data, data + "/a/b", data + "/a/../file.txt", data + "/inner-link/b",
          data + "/inner-link/../file.txt", data + "/etc-link", data + "/a/b/", data + "/."}) {
        EXPECT_EQ(fs::canonical(p), canonicalPath(p, cache)) << p;
        // The same call again: the first one may fill the cache, and an answer taken from it must
        // not differ.
        EXPECT_EQ(fs::canonical(p), canonicalPath(p, cache)) << p << " (cached)";
    }
    // In these paths a tail is missing or a final "." has to go. The existing front is resolved
    // through its links and the rest is added as text, so "new/../a" comes down to "a".
    for (const std::string& p :
         {data + "/a/new", data + "/a/new/", data + "/new/../a", data + "/dangling",
          data + "/inner-link/new/x", data + "/etc-link/nope", data + "/a/b/.", base + "/no/such"}) {
        EXPECT_EQ(fs::weakly_canonical(p), weaklyCanonicalPath(p, cache)) << p;
    }
    // A plain file used as a directory must fail even though the file itself was found before, and
    // so must a missing name. The strict form has to throw as boost does and not return a partly
    // resolved path.
    EXPECT_THROW(canonicalPath(data + "/file.txt/x", cache), fs::filesystem_error);
    EXPECT_THROW(canonicalPath(data + "/nope", cache), fs::filesystem_error);
}

TEST_F(PathResolutionTest, TokenRootIsCheckedAgainstItsOwnersRootAtEachResolution) {
    // The token was made for data:/shared, a link to a directory inside the root.
    fs::create_symlink(data + "/a", data + "/shared");
    const PathSpecification owner = PathSpecification::file(data);
    SandboxRoots token;
    token.emplace("", SandboxRoot(PathSpecification::file(data + "/shared")));
    // The owner's specification is passed along and resolved anew, so the token's directory is
    // compared with what the owner's root is at this moment.
    ASSERT_EQ(PathResolution::Root_Resolved,
              PathResolution::resolveTokenRoot("data", owner, token.at("")));
    // The token root has become data/a, the target of the link, and "/b" is looked up below that.
    EXPECT_EQ(data + "/a/b", resolve("/b", false, false, &token));

    // The link is swapped to point outside: the next logon gives no access.
    fs::remove(data + "/shared");
    fs::create_symlink("/etc", data + "/shared");
    // A fresh root stands for the next logon, because the one in token keeps the result of its
    // earlier resolution.
    SandboxRoots again;
    again.emplace("", SandboxRoot(PathSpecification::file(data + "/shared")));
    EXPECT_EQ(PathResolution::Root_Outside,
              PathResolution::resolveTokenRoot("data", owner, again.at("")));
    EXPECT_FALSE(again.at("").resolved);
    // Position 0 of the "!" means that resolve reported an error; the exact text is left open
    // here.
    EXPECT_EQ(0u, resolve("/passwd", false, false, &again).find("!"));

    // A token path that climbs out lexically is refused as well.
    SandboxRoot climb(PathSpecification::file(data + "/../outside"));
    // This directory exists as base/outside, so the refusal comes from its place and not from a
    // missing path.
    EXPECT_EQ(PathResolution::Root_Outside, PathResolution::resolveTokenRoot("data", owner, climb));
    // An owner root that no longer resolves gives its own failure.
    SandboxRoot orphan(PathSpecification::file(base + "/gone/x"));
    // The owner's root is resolved first, so the message speaks of "gone", the owner's root, and
    // not of the token path below it.
    EXPECT_EQ(PathResolution::Root_Error,
              PathResolution::resolveTokenRoot("gone", PathSpecification::file(base + "/gone"),
                                               orphan));
    EXPECT_EQ(0u, orphan.errorText.find("Failed to resolve sandbox directory gone :"));

    // S3: the token prefix must stay under the owner's prefix.
    PathSpecification s3;
    s3.type = PathType_S3;
    s3.s3.bucketName = "bucket";
    s3.path = "/owner";
    PathSpecification inside = s3;
    inside.path = "/owner/sub";
    PathSpecification outside = s3;
    // Normalised before the comparison: "/owner/../other" becomes "/other", although its text
    // begins with the owner's prefix.
    outside.path = "/owner/../other";
    PathSpecification sibling = s3;
    // Whole path elements are compared. "/ownerx" begins with the same characters as "/owner" but
    // is a neighbour of it, and a plain prefix test would let it through.
    sibling.path = "/ownerx";
    SandboxRoot a(inside), b(outside), c(sibling);
    EXPECT_EQ(PathResolution::Root_Resolved, PathResolution::resolveTokenRoot("s3", s3, a));
    EXPECT_EQ(PathResolution::Root_Outside, PathResolution::resolveTokenRoot("s3", s3, b));
    EXPECT_EQ(PathResolution::Root_Outside, PathResolution::resolveTokenRoot("s3", s3, c));
}

} // namespace
} // namespace vq

#include <gtest/gtest.h>

#include "arch/relativepath.h"

namespace {

using boost::filesystem::path;

struct JoinCase {
    const char* root;
    const char* rel;
    bool ok;
    const char* expected;   // the output; for a refusal the output stays "unchanged"
};

TEST(AppendRelativePath, JoinsPosixPathsAsTheTableSays) {
    const JoinCase cases[] = {
        {"", "x", true, "x"},                        // empty root: the path itself
        {"", "/abs/x", true, "/abs/x"},
        {"/root", "", true, "/root"},                // empty path: the root
        {"", "", true, ""},
        {"/root", "x/y", true, "/root/x/y"},
        {"/root", "/x/y", true, "/root/x/y"},        // a leading '/' still lands under root
        {"/root/", "x", true, "/root/x"},
        {"/root", "//host", false, "unchanged"},     // root name
        {"/root", "//host/share/x", false, "unchanged"},
        {"/root", "///x", true, "/root/x"},          // three slashes are no root name
        {"/root", "../etc/passwd", true, "/root/../etc/passwd"},  // joined as it is
        {"/root", "a/../../b", true, "/root/a/../../b"},
        {"/root", "/..", true, "/root/.."},
        {"relroot", "x", true, "relroot/x"},
        {"/root", "back\\slash", true, "/root/back\\slash"},    // a backslash is a name byte
        {"/root", "C:/x", true, "/root/C:/x"},        // no drive letters on POSIX
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(std::string("root='") + c.root + "' rel='" + c.rel + "'");
        path out("unchanged");
        EXPECT_EQ(c.ok, vq::appendRelativePath(c.root, c.rel, &out));
        EXPECT_EQ(path(c.expected).string(), out.string());
        EXPECT_EQ(c.ok, vq::appendRelativePath(c.root, c.rel, nullptr));
    }
}

TEST(AppendRelativePath, KeepsEveryByteOfThePath) {
    // Cut at the NUL, "..\0:" would become ".." and the result would climb out of the root.
    const std::string rel("/..\0:/in", 8);
    path out;
    ASSERT_TRUE(vq::appendRelativePath("/p/q", rel, &out));
    EXPECT_EQ(std::string("/p/q/..\0:/in", 12), out.native());
    ASSERT_TRUE(vq::appendRelativePath("/p/q/", std::string("x\0y", 3), &out));
    EXPECT_EQ(std::string("/p/q/x\0y", 8), out.native());
}

} // namespace

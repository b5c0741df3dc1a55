// JsonNode: lookups and the shared empty nodes, paths, copies that outlive the reader, moves,
// and the direct accessors' checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "support/logcapture.h"

using w4::JsonNode;
using w4::JsonReader;

namespace {

const char kNotMapping[] = "Trying to search in a node that's not a mapping.";

} // namespace

TEST(JsonNode, FailedLookupsYieldSharedNodeOfSamePolicy) {
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        // Each policy has one static node that failed lookups return by reference. The checks
        // compare addresses, so a fresh node that merely looks the same would not pass.
        JsonNode& shared = flag ? JsonNode::sThrowingNullNode : JsonNode::sNullNode;
        JsonReader reader(flag);
        ASSERT_TRUE(reader.parse(R"({"m": {"k": 1}, "s": [1, 2]})", 1));
        const JsonNode& root = reader.root();

        qvtest::LogCapture log;
        EXPECT_EQ(&shared, &root["x"]); // an absent key is not logged
        EXPECT_EQ(0u, log.size());

        // The first lookup is silent and yields the shared node. The second one searches in that
        // node, which is no mapping, and this is what logs the single line.
        EXPECT_EQ(&shared, &root["x"]["y"]); // the shared node is Undefined, not a mapping
        EXPECT_EQ(std::vector<std::string>{kNotMapping}, log.texts());
        log.clear();

        EXPECT_EQ(nullptr, root["s"].find("k"));
        EXPECT_EQ(std::vector<std::string>{kNotMapping}, log.texts());
        log.clear();

        // The index is spelled size_t{0} because a plain 0 can also convert to a null pointer,
        // while operator[] takes keys as well.
        EXPECT_EQ(&shared, &root["m"][size_t{0}]);
        EXPECT_EQ(std::vector<std::string>{"Trying to index into non-sequence node."}, log.texts());
        log.clear();

        EXPECT_EQ(2u, root["s"][1].uintValue());
        EXPECT_EQ(&shared, &root["s"][2]); // never throws, even with the flag
        EXPECT_EQ(std::vector<std::string>{"Index into sequence out of range."}, log.texts());
        log.clear();

        // requireKeys on the shared node: the search message, then the missing key.
        if (flag) {
            EXPECT_THROW((void)root["x"].requireKeys({"x"}), w4::JsonRuntimeError);
        } else {
            EXPECT_FALSE(root["x"].requireKeys({"x"}));
        }
        // The log is the same under both policies; the flag only decides whether the missing key
        // then throws or returns false. The search message alone does not throw, otherwise the
        // second line would be missing when the flag is set.
        EXPECT_EQ((std::vector<std::string>{kNotMapping, "Required key not found: x"}), log.texts());
        log.clear();

        EXPECT_TRUE(root.requireKeys({}));
        EXPECT_TRUE(root.requireKeys({"m", "s"}));
        EXPECT_EQ(0u, log.size());
        // After all the failed lookups the shared node must be as it was, since later failures
        // anywhere in the process are given the same object.
        EXPECT_TRUE(shared.isUndefined());
        EXPECT_EQ(flag, shared.throwOnError());
    }
}

TEST(JsonNode, RequireKeysStopsAtFirstMissing) {
    JsonReader reader(true);
    ASSERT_TRUE(reader.parse(R"({"a": 1, "c": 3})"));
    qvtest::LogCapture log;
    try {
        (void)reader.root().requireKeys({"a", "b", "d"});  // throws
        // "a" is found, "b" is not, and the search ends there. "d" is missing too but is not
        // reported, so the log holds exactly one line.
        ADD_FAILURE() << "no exception";
    } catch (const w4::JsonRuntimeError& e) {
        EXPECT_STREQ("Required key not found: b", e.what());
    }
    EXPECT_EQ(std::vector<std::string>{"Required key not found: b"}, log.texts());
}

TEST(JsonNode, FindPath) {
    JsonReader reader(false);
    ASSERT_TRUE(reader.parse(R"({"a": {"b": 5, "": {"": 7}}, "": {"x": 9}})"));
    const JsonNode& root = reader.root();
    qvtest::LogCapture log;
    ASSERT_NE(nullptr, root.findPath("a/b"));
    EXPECT_EQ(5u, root.findPath("a/b")->uintValue());
    EXPECT_EQ(nullptr, root.findPath("a/c"));
    EXPECT_EQ(0u, log.size());
    // "a/b" is the number 5, so the step to "c" searches in a scalar and is logged. "a/c" above
    // was only an absent key in a mapping and stayed silent.
    EXPECT_EQ(nullptr, root.findPath("a/b/c"));
    EXPECT_EQ(std::vector<std::string>{kNotMapping}, log.texts());
    log.clear();
    // Empty steps are keys too: "" is one empty step, "a//" two after a.
    EXPECT_EQ(root.find(""), root.findPath(""));
    // "/x" splits into "" and "x": the root's empty key leads to {"x": 9}, and x in it is 9.
    EXPECT_EQ(9u, root.findPath("/x")->uintValue());
    // "a//" splits into "a", "" and "", which leads through {"": 7} to 7.
    EXPECT_EQ(7u, root.findPath("a//")->uintValue());
    EXPECT_EQ(root["a"].find(""), root.findPath("a/"));
    // "/" is two empty steps. The first finds {"x": 9}, which has no empty key, so the result is
    // null without a log line.
    EXPECT_EQ(nullptr, root.findPath("/"));
    EXPECT_EQ(0u, log.size());
}

TEST(JsonNode, CopyOutlivesReaderAndKeepsFlag) {
    std::unique_ptr<JsonNode> copy;
    JsonNode assigned;
    {
        JsonReader reader(true);
        ASSERT_TRUE(reader.parse(R"({"keep": {"list": [1, "two", {"x": null}], "n": -3}})"));
        copy = std::make_unique<JsonNode>(reader.root()["keep"]);
        // Covers assignment as well as the copy constructor used above. The reader and its nodes
        // are gone after this block, so a copy that shared children with it would now point to
        // freed memory.
        assigned = reader.root();
    }
    EXPECT_TRUE(copy->throwOnError());
    // 1 means that the node deletes its children itself. Nodes parsed by a reader have 0, because
    // the reader's pool holds them.
    EXPECT_EQ(1u, copy->ownsChildren());
    EXPECT_EQ("two", (*copy)["list"][1].string());
    EXPECT_TRUE((*copy)["list"][2]["x"].isNull());
    EXPECT_TRUE((*copy)["list"][2]["x"].throwOnError());
    // Nested nodes of the copy own their children as well, so the copy is deep at each level and
    // not only at the top.
    EXPECT_EQ(1u, (*copy)["list"][2].ownsChildren());
    EXPECT_EQ(-3, (*copy)["n"].intValue());
    EXPECT_EQ(-3, assigned["keep"]["n"].intValue());
    EXPECT_THROW((void)copy->requireKeys({"missing"}), w4::JsonRuntimeError);
}

TEST(JsonNode, MoveTakesChildrenAndEmptiesSource) {
    JsonReader reader(true);
    ASSERT_TRUE(reader.parse(R"({"a": {"b": [1, 2]}, "s": "text"})"));
    JsonNode& a = reader.root()["a"];
    // a refers to the node inside the reader's tree, which stays in place after the move, so its
    // emptied state can be looked at below.
    JsonNode moved(std::move(a));
    EXPECT_TRUE(a.isUndefined());
    EXPECT_TRUE(a.keys().empty());
    EXPECT_FALSE(a.throwOnError());
    EXPECT_EQ(1u, a.ownsChildren());
    EXPECT_TRUE(moved.isMapping());
    EXPECT_TRUE(moved.throwOnError());
    // The move hands over pointers and not ownership, so a node moved out of a parsed tree must
    // not be used after its reader is gone. A copy has no such limit.
    EXPECT_EQ(0u, moved.ownsChildren()); // still the reader's nodes
    EXPECT_EQ(2u, moved["b"][1].uintValue());

    JsonNode target;
    target = std::move(reader.root()["s"]);
    EXPECT_EQ("text", target.string());
    EXPECT_EQ(JsonNode::String, target.scalarTag());
    EXPECT_TRUE(reader.root()["s"].isUndefined());
}

TEST(JsonNode, ReplacingANodeByItsOwnChild) {
    JsonReader reader(false);
    ASSERT_TRUE(reader.parse(R"({"a": {"b": {"c": 1}}, "z": [1, [2]]})"));
    // Copied first so that tree owns its children. Only then does assigning from a child put the
    // source among the nodes the assignment deletes; the value has to be taken out before the old
    // children go.
    JsonNode tree(reader.root());
    tree = tree["a"]; // copy from a child that the assignment deletes
    EXPECT_EQ(1u, tree["b"]["c"].uintValue());
    // At this point tree is {"b": {"c": 1}}; after the move it is {"c": 1}.
    tree = std::move(tree["b"]); // move from a child that the assignment deletes
    EXPECT_EQ(1u, tree["c"].uintValue());
    JsonNode list(reader.root()["z"]);
    // The list is [1, [2]] and is overwritten by its own second item, so it ends up as [2].
    list[1].copyTo(list);
    ASSERT_EQ(1u, list.items().size());
    EXPECT_EQ(2u, list[0].uintValue());
}

TEST(JsonNode, SharedNodesStayReadOnly) {
    qvtest::LogCapture log;
    // An ordinary node loses its flag when moved from, as MoveTakesChildrenAndEmptiesSource shows.
    // The shared node must keep its own, or later failed lookups under the throwing policy would
    // stop throwing.
    JsonNode fromShared(std::move(JsonNode::sThrowingNullNode));
    EXPECT_TRUE(JsonNode::sThrowingNullNode.throwOnError()); // moving out leaves it as it was
    EXPECT_TRUE(fromShared.throwOnError());
    EXPECT_TRUE(fromShared.isUndefined());

    JsonReader reader(false);
    ASSERT_TRUE(reader.parse(R"({"a": 1})"));
    JsonNode value(reader.root()["a"]);
    // The lookup fails and returns the shared null node, so this assignment would write into the
    // object that other failed lookups return.
    reader.root()["missing"] = std::move(value); // refused with a failed check
    value.copyTo(JsonNode::sNullNode);
    value.copyTo(JsonNode::sEmptyRoot());
    // One failed check for each of the three attempts: the assignment and the two copyTo calls.
    EXPECT_EQ(3u, log.texts(w4::LogLevel_DebugError).size());
    EXPECT_TRUE(JsonNode::sNullNode.isUndefined());
    EXPECT_TRUE(JsonNode::sEmptyRoot().isUndefined());
    EXPECT_FALSE(JsonNode::sNullNode.throwOnError());
}

TEST(JsonNode, ClearKeepsScalar) {
    JsonNode node("text", 1, false);
    // clear removes children only. A scalar has none, so its type, tag and text stay, and the
    // mapping below remains a mapping with no keys.
    node.clear();
    EXPECT_EQ(JsonNode::ScalarValue, node.type());
    EXPECT_EQ(JsonNode::String, node.scalarTag());
    EXPECT_EQ("text", node.string());

    JsonReader reader(false);
    ASSERT_TRUE(reader.parse(R"({"m": {"a": 1}})"));
    JsonNode copy(reader.root());
    copy.clear();
    EXPECT_TRUE(copy.isMapping());
    EXPECT_TRUE(copy.keys().empty());
}

TEST(JsonNode, DirectAccessorsCheckTheTag) {
    JsonReader reader(false);
    ASSERT_TRUE(reader.parse(R"([4294967296, 7, -1, "s", 0.5, true])"));
    const JsonNode& root = reader.root();
    qvtest::LogCapture log;
    // 4294967296 is 2 to the power of 32, whose low 32 bits are all zero. In the same way the -1
    // below comes out as 0xffffffff.
    EXPECT_EQ(0u, root[0].asUInt()); // the low 32 bits
    EXPECT_EQ(7u, root[1].asUInt());
    EXPECT_EQ(0xffffffffu, root[2].asUInt());
    // 0.5 has an exact float form, so plain equality works here.
    EXPECT_EQ(0.5f, root[4].asFloat());
    EXPECT_TRUE(root[5].asBool());
    EXPECT_EQ(0u, log.size());

    // The node holds "s", so none of the three accessors fits. Each logs one failed check and
    // returns zero or false; nothing is thrown.
    EXPECT_EQ(0u, root[3].asUInt());
    EXPECT_FALSE(root[3].asBool());
    EXPECT_EQ(0.0f, root[3].asFloat());
    std::vector<std::string> checks = log.texts(w4::LogLevel_DebugError);
    ASSERT_EQ(3u, checks.size());
    // Matches the failed condition and the message but leaves out the line number before them, so
    // edits to jsonnode.cpp do not break the test.
    EXPECT_NE(std::string::npos,
              checks[0].find("): Integer == mScalarTag || UnsignedInteger == mScalarTag. "
                             "Json::asUInt(): Value type mismatch."));
    EXPECT_NE(std::string::npos,
              checks[1].find("): Bool == mScalarTag. Json::asBool(): Value type mismatch."));
    EXPECT_NE(std::string::npos,
              checks[2].find("): Double == mScalarTag. Json::asFloat(): Value type mismatch."));
    EXPECT_EQ(0u, checks[0].rfind("ASSERTION FAILED (jsonnode.cpp, line ", 0));
}

// Two separate tables: the first takes values of type(), the others values of scalarTag().
TEST(JsonNode, NameTables) {
    EXPECT_STREQ("ScalarValue", JsonNode::nodeTypeName(JsonNode::ScalarValue));
    EXPECT_STREQ("UnsignedInteger", JsonNode::scalarTagName(JsonNode::UnsignedInteger));
    EXPECT_STREQ("String", JsonNode::scalarTagName(JsonNode::String));
    EXPECT_STREQ("NotScalar", JsonNode::scalarTagName(JsonNode::NotScalar));
}

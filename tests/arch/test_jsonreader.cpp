// JsonReader: numbers and their tags, strings and keys with NUL, syntax errors and their
// texts under both error policies, duplicate keys, and the nesting limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "support/logcapture.h"

using w4::JsonNode;
using w4::JsonReader;

namespace {

double bitsToDouble(const JsonNode& node) { return node.doubleValue(); }

} // namespace

TEST(JsonReader, BareScalarsGetTheirTags) {
    struct Case {
        const char* text;
        u32 tag;
        // Integers are compared through their raw 64 bits, so a negative one is written in two's
        // complement: -5 is 0xfffffffffffffffb.
        u64 bits;      // Integer / UnsignedInteger / Bool
        double value;  // Double
    };
    // Several rows sit on either side of a limit. 18446744073709551615 is the largest unsigned
    // 64-bit value and one more becomes a Double; -9223372036854775808 is the smallest signed one
    // and one less becomes a Double. A minus sign makes an Integer, its absence an
    // UnsignedInteger, even for small values.
    const Case cases[] = {
        {"5", JsonNode::UnsignedInteger, 5, 0},
        {"-5", JsonNode::Integer, static_cast<u64>(i64{-5}), 0},
        {"5.0", JsonNode::Double, 0, 5.0},
        {"18446744073709551615", JsonNode::UnsignedInteger, UINT64_MAX, 0},
        {"18446744073709551616", JsonNode::Double, 0, 18446744073709551616.0},
        {"-9223372036854775808", JsonNode::Integer, static_cast<u64>(INT64_MIN), 0},
        {"-9223372036854775809", JsonNode::Double, 0, -9223372036854775809.0},
        {"-0", JsonNode::Integer, 0, 0},
        {"1e308", JsonNode::Double, 0, 1e308},
        {"0", JsonNode::UnsignedInteger, 0, 0},
        {"4294967296", JsonNode::UnsignedInteger, 4294967296ull, 0},
        {"-2147483649", JsonNode::Integer, static_cast<u64>(i64{-2147483649}), 0},
        {" true ", JsonNode::Bool, 1, 0},
        {"false", JsonNode::Bool, 0, 0},
        {"null", JsonNode::Null, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader reader(true);
        ASSERT_TRUE(reader.parse(c.text, 1));
        const JsonNode& root = reader.root();
        EXPECT_EQ(JsonNode::ScalarValue, root.type());
        EXPECT_EQ(c.tag, root.scalarTag());
        EXPECT_TRUE(root.throwOnError());
        // 0, because the nodes of a parsed tree belong to the reader.
        EXPECT_EQ(0u, root.ownsChildren());
        if (c.tag == JsonNode::Double)
            EXPECT_EQ(c.value, bitsToDouble(root));
        else
            EXPECT_EQ(c.bits, root.rawValue());
    }
    // Minus zero without fraction is an Integer; with one it is a negative Double.
    JsonReader reader(false);
    ASSERT_TRUE(reader.parse("-0.0"));
    // -0.0 == 0.0 is true, so a comparison could not see the sign; signbit can.
    EXPECT_TRUE(std::signbit(reader.root().doubleValue()));
}

TEST(JsonReader, StringsAndKeysWithNul) {
    JsonReader reader(false);
    // A raw string, so the backslashes reach the parser as JSON escapes and are not resolved by
    // the C++ compiler.
    ASSERT_TRUE(reader.parse(R"({"a\u0000b": "a\u0000b", "s": "x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})"));
    const JsonNode& root = reader.root();
    ASSERT_EQ(2u, root.keys().size());
    // The length is given because a std::string built from the literal alone would end at the NUL
    // and be just "a". Keys keep their NUL, so this lookup needs all three bytes.
    const std::string nulKey("a\0b", 3);
    ASSERT_NE(nullptr, root.find(nulKey));
    EXPECT_EQ("a", root.find(nulKey)->string()); // a value ends at its NUL
    EXPECT_EQ("x\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", root["s"].string());

    // The text itself ends at its first NUL byte.
    const std::string withNul("{\"a\": 1}\0 trailing garbage {", 28);
    // The 28 bytes are 8 of JSON, the NUL and 19 more. The throwing flag and error reporting are
    // both on, so the parse would fail loudly if it looked past the NUL.
    JsonReader second(true);
    EXPECT_TRUE(second.parse(withNul, 1));
    EXPECT_EQ(1u, second.root()["a"].uintValue());
}

TEST(JsonReader, SyntaxErrorsByPolicy) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Trailing commas, comments, NaN and Infinity are all errors, so the parser runs without its
    // relaxed options. 1e999 is refused by the parser itself; numbers just past the limit are
    // caught elsewhere, see NumbersBeyondDoubleAreRefused.
    const Case cases[] = {
        {"", "rapidjson: The document is empty."},
        {" \t\r\n", "rapidjson: The document is empty."},
        {"{} x", "rapidjson: The document root must not be followed by other values."},
        {"{\"a\": 1 \"b\": 2}", "rapidjson: Missing a comma or '}' after an object member."},
        {"[1, 2,]", "rapidjson: Invalid value."},
        {"{\"a\": 1,}", "rapidjson: Missing a name for object member."},
        {"// comment\n{}", "rapidjson: Invalid value."},
        {"[NaN]", "rapidjson: Invalid value."},
        {"[Infinity]", "rapidjson: Invalid value."},
        {"[-Infinity]", "rapidjson: Invalid value."},
        {"[1.]", "rapidjson: Miss fraction part in number."},
        {"\"abc", "rapidjson: Missing a closing quotation mark in string."},
        {"[1e999]", "rapidjson: Number too big to be stored in double."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        {
            qvtest::LogCapture log;
            JsonReader reader(false);
            EXPECT_FALSE(reader.parse(c.text, 1));
            EXPECT_EQ(std::vector<std::string>{c.message}, log.texts());
        }
        {
            qvtest::LogCapture log;
            JsonReader reader(true);
            // The handler for JsonRuntimeError comes first so that the one for std::runtime_error
            // cannot take such an exception and let the wrong type pass.
            try {
                (void)reader.parse(c.text, 1);  // throws
                ADD_FAILURE() << "no exception";
            } catch (const w4::JsonRuntimeError&) {
                ADD_FAILURE() << "a syntax error is a plain std::runtime_error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(c.message, e.what());
            }
            EXPECT_EQ(std::vector<std::string>{c.message}, log.texts());
        }
        // With a second argument of 0 a syntax error is neither logged nor thrown, whatever the
        // flag says. The return value is then the only sign of it.
        for (bool flag : {false, true}) {
            qvtest::LogCapture log;
            JsonReader reader(flag);
            EXPECT_FALSE(reader.parse(c.text, 0));
            EXPECT_EQ(0u, log.size());
        }
    }
}

TEST(JsonReader, RootSurvivesTrailingError) {
    JsonReader empty(false);
    EXPECT_FALSE(empty.parse("", 0));
    // With no root, rootPointer() is null while root() still returns a usable reference, to a
    // shared empty node.
    EXPECT_EQ(nullptr, empty.rootPointer());
    EXPECT_EQ(&JsonNode::sEmptyRoot(), &empty.root());

    JsonReader reader(false);
    EXPECT_FALSE(reader.parse("{} x", 0));
    // The root was complete before the stray x was reached, so it is kept although parse returned
    // false. A caller cannot take a non-null root as proof of success.
    ASSERT_NE(nullptr, reader.rootPointer());
    EXPECT_EQ(JsonNode::Mapping, reader.root().type());
    EXPECT_TRUE(reader.root().keys().empty());

    // A second parse replaces the root; the first tree's nodes stay in the pool.
    const JsonNode* first = reader.rootPointer();
    EXPECT_TRUE(reader.parse("[1]", 0));
    // The addresses must differ because the first root still occupies its place in the pool, which
    // is also why first can be read on the next line.
    EXPECT_NE(first, reader.rootPointer());
    EXPECT_EQ(JsonNode::Mapping, first->type());
    EXPECT_FALSE(reader.parse("", 0));
    // The failed parse leaves no root at all; the one from "[1]" does not stay behind.
    EXPECT_EQ(nullptr, reader.rootPointer());
}

TEST(JsonReader, DuplicateKeys) {
    const std::string text = R"({"a": 1, "x": {"k": [1], "k": {"deep": true}}, "a": 2})";
    {
        qvtest::LogCapture log;
        JsonReader reader(false);
        EXPECT_TRUE(reader.parse(text, 1));
        // "k" is reported before "a" because the inner object comes earlier in the text than the
        // second "a".
        EXPECT_EQ((std::vector<std::string>{"Mapping already contains key \"k\".",
                                            "Mapping already contains key \"a\"."}),
                  log.texts());
        EXPECT_EQ(2u, reader.root()["a"].uintValue()); // the last one wins
        EXPECT_EQ(JsonNode::Mapping, reader.root()["x"]["k"].type());
        EXPECT_EQ(2u, reader.root().keys().size());
    }
    // Unlike a syntax error, a duplicate key is logged and thrown even when the second argument is
    // 0, provided the reader has the throwing flag. It is also a JsonRuntimeError and not a plain
    // std::runtime_error.
    for (int reportErrors : {0, 1}) {
        SCOPED_TRACE(reportErrors);
        qvtest::LogCapture log;
        JsonReader reader(true);
        try {
            (void)reader.parse(R"({"a": 1, "a": 2})", reportErrors);  // throws
            ADD_FAILURE() << "no exception";
        } catch (const w4::JsonRuntimeError& e) {
            EXPECT_STREQ("Mapping already contains key \"a\".", e.what());
        }
        EXPECT_EQ(std::vector<std::string>{"Mapping already contains key \"a\"."}, log.texts());
        EXPECT_EQ(nullptr, reader.rootPointer()); // the root is not updated
    }
}

TEST(JsonReader, NestingKeepsOrderAndPolicy) {
    JsonReader reader(true);
    ASSERT_TRUE(reader.parse(R"({"z": [3, [2, {"y": 1, "b": 0}], 1], "a": {}})", 1));
    const JsonNode& root = reader.root();
    std::vector<std::string> keys;
    for (const auto& entry : root.keys())
        keys.push_back(entry.first);
    // Keys come out sorted, "a" before "z", although the text has them the other way round.
    // Sequences keep the order of the text, as the checks on z show.
    EXPECT_EQ((std::vector<std::string>{"a", "z"}), keys);
    const JsonNode& z = root["z"];
    ASSERT_EQ(3u, z.items().size());
    EXPECT_EQ(3u, z[0].uintValue());
    EXPECT_EQ(1u, z[2].uintValue());
    EXPECT_EQ(2u, z[1][0].uintValue());
    EXPECT_EQ(JsonNode::Mapping, z[1][1].type());
    EXPECT_EQ("b", z[1][1].keys().begin()->first);
    // The reader's flag has to reach the deepest nodes, because a lookup there follows the node's
    // own policy.
    EXPECT_TRUE(z[1][1]["y"].throwOnError());
    EXPECT_EQ(0u, z[1][1]["y"].ownsChildren());
}

TEST(JsonReader, DeepNestingIsRefusedNotACrash) {
    // nested(3) gives "[[[]]]".
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    {
        JsonReader reader(true);
        EXPECT_TRUE(reader.parse(nested(1000), 1));
    }
    // 1001 is the first depth past the limit. A million levels would probably exhaust the stack if
    // each one cost a nested call before the limit was applied.
    for (size_t depth : {size_t{1001}, size_t{1000000}}) {
        qvtest::LogCapture log;
        JsonReader reader(false);
        EXPECT_FALSE(reader.parse(nested(depth), 1));
        // Two lines for one failure: the handler says why it stopped, then rapidjson reports that
        // its handler ended the parse.
        EXPECT_EQ((std::vector<std::string>{
                      "JsonHandler: Nesting deeper than 1000 levels is not supported.",
                      "rapidjson: Terminate parsing due to Handler error."}),
                  log.texts());
    }
}

TEST(JsonReader, NumbersBeyondDoubleAreRefused) {
    // The largest double is about 1.798e308. In "[100e307]" the exponent looks small enough, but
    // the value is 1e309. The parser lets these three through and the handler refuses them, hence
    // a different text from the one for 1e999.
    for (const char* text : {"[2e308]", "[-1.8e308]", "[100e307]"}) {
        qvtest::LogCapture log;
        JsonReader reader(false);
        EXPECT_FALSE(reader.parse(text, 1)) << text;
        EXPECT_EQ((std::vector<std::string>{
                      "JsonHandler: Number too big to be stored in double.",
                      "rapidjson: Terminate parsing due to Handler error."}),
                  log.texts())
            << text;
    }
    JsonReader reader(false);
    // The largest finite double itself must still be accepted, so the check may refuse only what
    // lies beyond it.
    EXPECT_TRUE(reader.parse("[1.7976931348623157e308]", 1));
}

// json::Writer: layout, string escapes, number forms, trees, embedding, misuse checks, and the
// round trip of a fixture through reader and writer against a golden file read by jq.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace json = w4::json;
using w4::JsonNode;
using w4::JsonReader;

namespace {

// Takes the size from the writer instead of stopping at a NUL, so a stray NUL byte in the output
// would show up in the comparison.
std::string text(const json::Writer& w) { return std::string(w.getString(), w.getSize()); }

// A fresh Writer for each call makes the node the root of its own document. Reusing one writer
// would trip the check for a second root.
std::string written(const JsonNode& node) {
    json::Writer w;
    json::writeNode(w, node);
    return text(w);
}

} // namespace

TEST(JsonWriter, PrettyLayout) {
    json::Writer w;
    // Keys and values go through the same operator; the position in the object decides which one
    // is due. Indentation is one space per open level: "a" sits at one space, the elements of "b"
    // at two, and the closing bracket drops back to one.
    w << json::StartObject << "a" << 1 << "b" << json::StartArray << 1 << 2 << json::EndArray
      << json::EndObject;
    EXPECT_EQ("{\n \"a\": 1,\n \"b\": [\n  1,\n  2\n ]\n}", text(w));
    EXPECT_EQ(0u, w.depth());
}

TEST(JsonWriter, EmptyContainersAndSingleLineArrays) {
    json::Writer w;
    // The layout directives stand where a key is due, yet they write nothing and do not count as a
    // member: "s" still comes out as a key. The value 7 cast to Directive leaves no trace in the
    // text either.
    w << json::StartObject << "o" << json::StartObject << json::EndObject << "e"
      << json::StartArray << json::EndArray << json::SingleLineArrays << "s" << json::StartArray
      << 1 << 2 << 3 << json::EndArray << static_cast<json::Directive>(7) << json::MultiLineArrays
      << "m" << json::StartArray << json::Null << json::EndArray << json::EndObject;
    EXPECT_EQ("{\n \"o\": {},\n \"e\": [],\n \"s\": [1, 2, 3],\n \"m\": [\n  null\n ]\n}", text(w));
}

TEST(JsonWriter, StringEscapes) {
    json::Writer w;
    w << json::SingleLineArrays << json::StartArray
      << std::string("q\" b\\ t\t x\x01 u\x1f d\x7f s/ \b\f\n\r \xc3\xa9 \xff")
      << std::string("a\0b", 3) << "cut\0here" << json::EndArray;
    EXPECT_EQ("[\"q\\\" b\\\\ t\\t x\\u0001 u\\u001F d\x7f s/ \\b\\f\\n\\r \xc3\xa9 \xff\", "
              "\"a\\u0000b\", \"cut\"]",
              text(w));
}

TEST(JsonWriter, NumberForms) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values keep a ".0", so they still look like doubles to a reader. Plain notation
    // reaches up to 1e20, and 1e21 switches to an exponent; on the small side 0.001234 is plain
    // and 1.5e-7 is not. 0.1f widened to double is a different number from 0.1, hence its longer
    // digits.
    const Case cases[] = {
        {0.1, "0.1"},         {static_cast<double>(0.1f), "0.10000000149011612"},
        {100.0, "100.0"},     {1e21, "1e21"},
        {1e20, "100000000000000000000.0"},
        {0.0, "0.0"},         {-0.0, "-0.0"},
        {0.5, "0.5"},         {0.001234, "0.001234"},
        {1.5e-7, "1.5e-7"},   {-2.5, "-2.5"},
        {1e308, "1e308"},     {std::numeric_limits<double>::denorm_min(), "5e-324"},
    };
    for (const Case& c : cases) {
        json::Writer w;
        w << c.value;
        EXPECT_EQ(c.text, text(w)) << c.text;
    }
    json::Writer floats;
    // A float is written with the digits of its widened double, as in the table above. The integer
    // limits show that neither end of the 64-bit range passes through a double, which would round
    // them.
    floats << json::SingleLineArrays << json::StartArray << 0.1f << -1 << 4294967295u
           << std::numeric_limits<i64>::min() << std::numeric_limits<u64>::max() << true << false
           << json::EndArray;
    EXPECT_EQ("[0.10000000149011612, -1, 4294967295, -9223372036854775808, 18446744073709551615, "
              "true, false]",
              text(floats));
}

// JSON has no form for NaN or infinity. Writing null in their place keeps the element count and
// leaves text that a parser accepts; the log carries the only sign of the loss.
TEST(JsonWriter, NonFiniteDoubleIsWrittenAsNull) {
    qvtest::LogCapture log;
    json::Writer w;
    w << json::SingleLineArrays << json::StartArray << std::nan("") << 1.0
      << std::numeric_limits<double>::infinity() << json::EndArray;
    EXPECT_EQ("[null, 1.0, null]", text(w));
    // One report per replaced value: NaN and infinity make two, and 1.0 adds none.
    EXPECT_EQ(2u, log.texts(w4::LogLevel_DebugError).size());
    JsonReader reader(true);
    EXPECT_TRUE(reader.parse(w.getString()));
}

TEST(JsonWriter, Containers) {
    json::Writer w;
    // A container operand writes its own start and end, so it fills exactly one value slot after
    // its key. The map is given k2 first, but std::map iterates in key order, so k1 is written
    // first.
    w << json::StartObject << "v" << std::vector<std::string>{"x", "y"} << "u"
      << std::vector<u32>{7, 4294967295u} << "m"
      << std::map<std::string, std::string>{{"k2", "b"}, {"k1", "a"}} << "ev"
      << std::vector<std::string>{} << json::EndObject;
    EXPECT_EQ("{\n \"v\": [\n  \"x\",\n  \"y\"\n ],\n \"u\": [\n  7,\n  4294967295\n ],\n"
              " \"m\": {\n  \"k1\": \"a\",\n  \"k2\": \"b\"\n },\n \"ev\": []\n}",
              text(w));
}

TEST(JsonWriter, WriteNodeOfParsedTree) {
    JsonReader reader(false);
    // The members come out sorted by key, not in source order. 18446744073709551615 is above the
    // signed 64-bit range and would be rounded as a double, so it shows that unsigned values keep
    // their digits. 2.50 returns as 2.5 because the value is kept, not its spelling.
    ASSERT_TRUE(reader.parse(R"({"b": [true, null], "a": -1, "c": 18446744073709551615, "d": 2.50})"));
    EXPECT_EQ("{\n \"a\": -1,\n \"b\": [\n  true,\n  null\n ],\n \"c\": 18446744073709551615,\n"
              " \"d\": 2.5\n}",
              written(reader.root()));

    // Undefined writes nothing; a copy writes like its source.
    EXPECT_EQ("", written(JsonNode(false)));
    // The root of a reader that has parsed nothing counts as Undefined too.
    EXPECT_EQ("", written(JsonReader(false).root()));
    JsonNode copy(reader.root()["b"]);
    json::Writer w;
    w << copy;
    EXPECT_EQ("[\n true,\n null\n]", text(w));
}

TEST(JsonWriter, WriteRawObjectEmbedsVerbatim) {
    json::Writer inner;
    inner << json::StartObject << "x" << json::StartArray << 1 << json::EndArray << json::EndObject;
    json::Writer outer;
    outer << json::StartObject << "id" << 5u << "result";
    // The embedded text takes the value slot of "result", and the outer writer adds only what
    // belongs before it. The inner lines keep the indentation they were written with, so the
    // closing brace lands in column zero. The inner writer is left intact and can be embedded
    // again below.
    outer.writeRawObject(inner);
    outer << "after" << json::StartArray;
    outer.writeRawObject(inner);
    outer << json::EndArray << json::EndObject;
    EXPECT_EQ("{\n \"id\": 5,\n \"result\": {\n \"x\": [\n  1\n ]\n},\n \"after\": [\n  {\n"
              " \"x\": [\n  1\n ]\n}\n ]\n}",
              text(outer));
    // The indentation looks uneven, so a parse shows that the commas and brackets still form one
    // document.
    JsonReader reader(true);
    ASSERT_TRUE(reader.parse(outer.getString()));
    EXPECT_EQ(1u, reader.root()["after"][0]["x"][0].uintValue());
}

TEST(JsonWriter, MisuseIsReportedAndWritingGoesOn) {
    struct Case {
        const char* name;
        void (*write)(json::Writer&);
        const char* check; // expression of the failed check
        const char* text;  // what the calls produced
    };
    // Each case breaks one rule only. The output shows that the offending call still takes effect:
    // the end directive decides the bracket, so an array can close with a brace, and a second root
    // follows the first without a separator. Only an end with nothing open writes nothing.
    const Case cases[] = {
        {"value where a key is due",
         [](json::Writer& w) { w << json::StartObject << 1 << 2 << json::EndObject; },
         "type == kStringType", "{\n 1: 2\n}"},
        {"second root", [](json::Writer& w) { w << 1 << 2; }, "!Base::hasRoot_", "12"},
        {"object end in an array",
         [](json::Writer& w) { w << json::StartArray << json::EndObject; },
         "!Base::level_stack_.template Top<typename Base::Level>()->inArray", "[}"},
        {"array end in an object",
         [](json::Writer& w) { w << json::StartObject << json::EndArray; },
         "Base::level_stack_.template Top<typename Base::Level>()->inArray", "{]"},
        {"object end after a key",
         [](json::Writer& w) { w << json::StartObject << "k" << json::EndObject; },
         "0 == Base::level_stack_.template Top<typename Base::Level>()->valueCount % 2",
         "{\n \"k\"\n}"},
        {"object end with nothing open", [](json::Writer& w) { w << json::EndObject; },
         "Base::level_stack_.GetSize() >= sizeof(typename Base::Level)", ""},
        {"array end with nothing open", [](json::Writer& w) { w << 1 << json::EndArray; },
         "Base::level_stack_.GetSize() >= sizeof(typename Base::Level)", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::LogCapture log;
        json::Writer w;
        c.write(w);
        std::vector<std::string> checks = log.texts(w4::LogLevel_DebugError);
        ASSERT_EQ(1u, checks.size());
        EXPECT_EQ(0u, checks[0].rfind("ASSERTION FAILED (", 0)) << checks[0];
        // The text before and after the expression pins it at both ends. Without "): " the check
        // ending in inArray would also be found inside its negated form, which starts with an
        // exclamation mark.
        EXPECT_NE(std::string::npos, checks[0].find(std::string("): ") + c.check + ". "))
            << checks[0];
        EXPECT_EQ(c.text, text(w));
    }
}

TEST(JsonWriter, GetStringWithOpenContainerReports) {
    qvtest::LogCapture log;
    json::Writer w;
    w << json::StartObject << "a" << json::StartArray;
    // The check runs inside getString, which still returns the unfinished text. Two containers are
    // open, but the call reports once.
    EXPECT_STREQ("{\n \"a\": [", w.getString());
    std::vector<std::string> checks = log.texts(w4::LogLevel_DebugError);
    ASSERT_EQ(1u, checks.size());
    EXPECT_EQ(0u, checks[0].rfind("ASSERTION FAILED (jsonwriter.cpp, line ", 0));
    EXPECT_NE(std::string::npos,
              checks[0].find("): 0 == level_stack_.GetSize(). JSON document stack is not empty. "
                             "Have you forgotten an EndObject or EndArray directive?"));
}

// Every number form and every string escape, read and written back to the golden file.
TEST(JsonWriter, RoundTripMatchesGoldenAndJqReadsIt) {
    const std::string input = qvtest::readFile(qvtest::sourcePath("tests/arch/data/json_roundtrip.json"));
    const std::string golden =
        qvtest::readFile(qvtest::sourcePath("tests/arch/data/json_roundtrip.golden.json"));
    ASSERT_FALSE(input.empty());
    ASSERT_FALSE(golden.empty());

    // Stays in place over both parses and both writes, so the size check below covers the whole
    // round trip.
    qvtest::LogCapture log;
    JsonReader reader(true);
    ASSERT_TRUE(reader.parse(input, 1));
    const std::string out = written(reader.root());
    EXPECT_EQ(golden, out);

    // Our own output reads back to the same text.
    JsonReader again(true);
    ASSERT_TRUE(again.parse(out, 1));
    EXPECT_EQ(out, written(again.root()));
    EXPECT_EQ(0u, log.size());

    // An independent parser reads it: the whole document, the escaped string byte for byte,
    // the keys in our order, and the count of numbers.
    qvtest::RunResult whole = qvtest::runProgram({"/usr/bin/jq", "-e", "type == \"object\""}, out);
    EXPECT_EQ(0, whole.exitCode) << whole.out;
    // -j prints the bare string without quotes or a line end, so the bytes compare directly.
    qvtest::RunResult escapes = qvtest::runProgram({"/usr/bin/jq", "-j", ".escapes"}, out);
    EXPECT_EQ(0, escapes.exitCode) << escapes.out;
    EXPECT_EQ(reader.root()["escapes"].string(), escapes.out);
    // keys_unsorted keeps document order, where keys would sort and hide a wrong order. The
    // expected order is by byte: empty, B (0x42), a, ab, b, then the key starting with 0xc3.
    qvtest::RunResult keys = qvtest::runProgram({"/usr/bin/jq", "-c", "[.order | keys_unsorted[]]"}, out);
    EXPECT_EQ("[\"\",\"B\",\"a\",\"ab\",\"b\",\"\xc3\xa9\"]\n", keys.out);
    qvtest::RunResult count = qvtest::runProgram({"/usr/bin/jq", ".numbers | length"}, out);
    EXPECT_EQ(std::to_string(reader.root()["numbers"].items().size()) + "\n", count.out);
    // The key holds a NUL after 13 bytes, so the expected string needs its length: 13 + 1 + 19 =
    // 33.
    qvtest::RunResult nul = qvtest::runProgram(
        {"/usr/bin/jq", "-j", "to_entries[] | select(.key | startswith(\"nul\")) | .key"}, out);
    EXPECT_EQ(std::string("nul in value \0 is kept in the key", 33), nul.out);
}

// Typed access: one table over types, values, limits, missing keys and both error policies,
// checking the result, the value left in out, the exception and every ERROR line.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "support/logcapture.h"

using w4::JsonNode;

namespace {

// What one access did.
struct Outcome {
    // Stays empty when the access throws, because the assignment in run never completes. An
    // expected result of "" therefore goes together with a non-empty thrown.
    std::string result;   // "true" / "false" from get, "-" for store
    // Rendered by one of the show overloads, or as hex digits for the base64 rows, so that
    // outcomes of different types can share one struct and be compared as text.
    std::string out;      // the value left in out
    std::string thrown;   // "", "runtime" or "bounds", then ": " and what()
    // ERROR lines in the order they were delivered, without their line end. Both the order and the
    // number of lines count in the comparison.
    std::vector<std::string> logged;
    // Compares all four members, so an additional, missing or reordered log line fails a row even
    // if the value and the exception are right.
    bool operator==(const Outcome&) const = default;
};

// googletest finds this operator through the argument's namespace and uses it to print both sides
// of a failed EXPECT_EQ. Without it a mismatch would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "{result " << o.result << ", out " << o.out << ", thrown '" << o.thrown << "', logged [";
    for (const std::string& line : o.logged)
        os << "'" << line << "' ";
    return os << "]}";
}

// Needed as an overload of its own: without it a bool would promote to int, and the result of get
// would render as "1" instead of "true".
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(u16 v) { return std::to_string(v); }
std::string show(i32 v) { return std::to_string(v); }
std::string show(u32 v) { return std::to_string(v); }
std::string show(u64 v) { return std::to_string(v); }
std::string show(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}
std::string show(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}
// The quotes keep an empty string visible as '' and mark where one string ends and the next begins
// inside a container.
std::string show(const std::string& v) { return "'" + v + "'"; }
// The scalar overloads have to be declared above the container templates. For an element type such
// as u32 or std::string, argument-dependent lookup does not search this namespace, so an overload
// added further down would not be found from here.
template <typename E>
std::string show(const std::vector<E>& v) {
    std::string s = "[";
    // The comma goes before each element except the first: {1, 4294967295, 0} becomes
    // "[1,4294967295,0]".
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + show(v[i]);
    return s + "]";
}
// Elements are written in the set's sorted order with no separator, since the quotes already
// divide them: the document list b, a, b ends up as {'a''b'}.
std::string show(const std::set<std::string>& v) {
    std::string s = "{";
    for (const std::string& e : v)
        s += show(e);
    return s + "}";
}
// Entries come out in key order, not document order, each closed by a semicolon. The document
// {"y": "2", "x": "1"} renders as {x='1';y='2';}.
template <typename E>
std::string show(const std::map<std::string, E>& v) {
    std::string s = "{";
    for (const auto& [k, e] : v)
        s += k + "=" + show(e) + ";";
    return s + "}";
}

using Access = std::function<std::string(const JsonNode& root, std::string& out)>;

// Runs one access, catching what it throws.
Outcome run(const JsonNode& root, const Access& access) {
    // Declared before the try block so that whatever the access wrote into out survives an
    // exception and is returned with the error text.
    Outcome o;
    // Must exist before the access runs, because its constructor redirects the log to itself. Its
    // destructor puts the previous log configuration back when run returns, so captures do not
    // leak from one row into the next.
    qvtest::LogCapture log;
    try {
        // The access gets o.out by reference and fills it even while an exception is passing
        // through, whereas o.result is assigned only on a normal return.
        o.result = access(root, o.out);
    } catch (const w4::JsonOutOfBoundsError& e) {
        // Handlers are tried in order, so a bounds error gets its own prefix even if the handler
        // below would match it too. An exception of a type that neither handler matches leaves run
        // and fails the test.
        o.thrown = std::string("bounds: ") + e.what();
    } catch (const w4::JsonRuntimeError& e) {
        o.thrown = std::string("runtime: ") + e.what();
    }
    // Asks for the default level, ERROR. Lines of other levels may have been captured as well, but
    // they do not take part in the comparison.
    o.logged = log.texts();
    return o;
}

// The accesses of the table, each on the key "v" of the root (store: on the node itself).
// `call` gets an out value preset to `preset`; out is rendered after the call whether or not
// it threw.
template <typename T, typename Call>
Access probing(T preset, Call call) {
    // preset and call are captured by value, so the returned Access does not depend on the
    // caller's variables and can be run repeatedly. The test runs each one twice, and every run
    // starts from a new copy of preset.
    return [preset, call](const JsonNode& root, std::string& rendered) {
        T out = preset;
        // Rendering happens in a destructor so that it also runs during stack unwinding; a plain
        // statement after the call would be skipped by a throw. As out is declared before render,
        // it is destroyed later and is still alive when it is read.
        struct Render {
            const T& out;
            std::string& r;
            ~Render() { r = show(out); }
        } render{out, rendered};
        return call(root, out);
    };
}

// The result is get's own bool, which reports whether the key was found and not whether the
// conversion worked: the rows expect "true" for a value of the wrong type and "false" only if the
// key is absent.
template <typename T>
Access getOf(T preset) {
    return probing(preset, [](const JsonNode& root, T& out) { return show(root.get("v", out)); });
}
// Limits are checked after the value is stored, so a violation leaves the new value in out. For 0
// against {1, 65535, false} the rows expect out "0", silently without the throw flag and as a
// bounds error with it. A true third member switches the range off: 0 passes {1, 2, true}. For
// strings the single member asks for non-empty text.
template <typename T>
Access getWithin(T preset, JsonNode::Limits<T> limits) {
    return probing(preset, [limits](const JsonNode& root, T& out) {
        return show(root.get("v", out, limits));
    });
}
// Differs from getOf only when the key is absent or the root is not a mapping: an error is then
// logged, and with the throw flag it is also thrown. In both cases out keeps its preset.
template <typename T>
Access requiredOf(T preset) {
    return probing(preset,
                   [](const JsonNode& root, T& out) { return show(root.getRequired("v", out)); });
}
// Calls the conversion directly on the child node, so error texts arrive without the key prefix
// that get adds. An absent key still yields a node, and storing from it reports an unrecognized
// type.
template <typename T>
Access storeOf(T preset) {
    return probing(preset, [](const JsonNode& root, T& out) {
        root["v"].store(out);
        // There is no bool to report, so a fixed "-" marks a normal return and keeps it distinct
        // from the empty result of a throw.
        return std::string("-");
    });
}
Access flagsWithDefault() {
    return [](const JsonNode& root, std::string& rendered) {
        // Differs from the default of 4, so the row for the absent key proves that the default was
        // really written, together with a result of "false".
        u16 flags = 77;
        bool r = root.getWithDefault("flags", flags, 4, {0, 65535, true});
        // No destructor guard here, as neither row using this access expects an exception. If one
        // were thrown, the rendered value would stay empty.
        rendered = show(flags);
        return show(r);
    };
}
// Decodes into a buffer of exactly size bytes and renders it as two hex digits per byte, so 32
// bytes give 64 characters.
Access base64Of(size_t size) {
    return [size](const JsonNode& root, std::string& rendered) {
        // The fill byte makes untouched memory recognizable: after a failed decode the rows expect
        // nothing but the letter e, which shows that no partial result was written.
        std::vector<u8> buffer(size, 0xee);
        struct Render {
            std::vector<u8>& b;
            std::string& r;
            ~Render() {
                // Two digits and the terminating NUL.
                char hex[3];
                r.clear();
                for (u8 byte : b) {
                    std::snprintf(hex, sizeof hex, "%02x", byte);
                    r += hex;
                }
            }
        } render{buffer, rendered};
        // The decoded length has to equal the buffer size. The row with 31 bytes of data for a 32
        // byte buffer expects "Cannot decode string." and an unchanged buffer.
        root["v"].storeBase64(buffer.data(), buffer.size());
        return std::string("-");
    };
}

// One document and one access with two expectations, as each row runs once with the reader's throw
// flag clear and once with it set. The name appears only in failure messages.
struct Row {
    const char* name;
    const char* doc; // the document; most rows read its key "v"
    Access access;
    Outcome flagClear;
    Outcome flagSet;
};

// Serves for both the log line and the exception text. Unlike the runtime errors, it is expected
// without the key prefix even when the access goes through get.
const std::string kRange = "Failed to store value: value out of range.";
// The tag is the type the parser gave the value, not the type asked for. A positive whole number
// is "UnsignedInteger", a negative one "Integer", and 18446744073709551616, one more than a u64
// can hold, is "Double".
std::string unexpected(const char* tag) {
    return std::string("Failed to store value: unexpected ") + tag + " type.";
}
// The prefix get adds to a runtime error before throwing it again. The key is fixed to v, so a row
// reading another key could not use this helper.
std::string wrapped(const std::string& what) { return "Failed to parse key: \"v\": " + what; }

// A conversion error of kind Runtime: logged, and with the flag logged again wrapped and thrown.
Outcome runtimeClear(const char* result, const std::string& out, const std::string& message) {
    return {result, out, "", {message}};
}
// Expects two log lines, the bare message first and then the wrapped one, and only the wrapped
// text in the exception. The result is empty because get did not return.
Outcome runtimeSet(const std::string& out, const std::string& message) {
    return {"", out, "runtime: " + wrapped(message), {message, wrapped(message)}};
}
// Means no log line and no exception, which is not the same as an acceptable value: a value
// outside its Limits also ends up here while the throw flag is clear.
Outcome fine(const char* result, const std::string& out) { return {result, out, "", {}}; }
// A number that does not fit the type leaves a scalar out at its preset, for example 77 after
// reading 70000 as u16. In a vector the failing element stays 0 and conversion goes on, so [1,
// 4294967296, 3] gives [1,0,3].
Outcome rangeClear(const std::string& out) { return {"true", out, "", {kRange}}; }
// With the flag set, a vector stops at the failing element but already has its full length: [1,
// 4294967296, 3] leaves [1,0,0], where the last 0 is an element that was never converted.
Outcome rangeSet(const std::string& out) { return {"", out, "bounds: " + kRange, {kRange}}; }

// Presets are chosen to differ from what a successful access writes, such as 77, 7, "preset" or
// the opposite bool, so that out shows whether it was written. A new row should keep to this, or
// an access that does nothing could pass.
std::vector<Row> rows() {
    // An empty std::string as show renders it, namely two quote characters.
    const std::string e = "''";
    // What out holds after an error depends on its kind. A scalar of the wrong type resets out to
    // 0, false or the empty string. Null, a sequence or a mapping read as a scalar, a number too
    // large or small for its type, and a non-container read as a container all leave the preset. A
    // number read as base64 logs two errors without the flag, but only the first with it, since
    // the throw comes before decoding.
    std::vector<Row> r = {
        // bool
        {"bool of true", R"({"v": true})", getOf(false), fine("true", "true"), fine("true", "true")},
        {"bool of 1", R"({"v": 1})", getOf(false), fine("true", "true"), fine("true", "true")},
        {"bool of 0", R"({"v": 0})", getOf(true), fine("true", "false"), fine("true", "false")},
        {"bool of -1", R"({"v": -1})", getOf(false), fine("true", "true"), fine("true", "true")},
        {"bool of string", R"({"v": "true"})", getOf(true),
         runtimeClear("true", "false", unexpected("String")), runtimeSet("false", unexpected("String"))},
        {"bool of double", R"({"v": 1.0})", getOf(true),
         runtimeClear("true", "false", unexpected("Double")), runtimeSet("false", unexpected("Double"))},
        {"bool within [true, true]", R"({"v": false})", getWithin<bool>(true, {true, true, false}),
         fine("true", "false"), {"", "false", "bounds: Value out of range.", {"Value out of range."}}},
        // uint16_t
        {"u16 of 65535", R"({"v": 65535})", getOf<u16>(77), fine("true", "65535"), fine("true", "65535")},
        {"u16 of 70000", R"({"v": 70000})", getOf<u16>(77), rangeClear("77"), rangeSet("77")},
        {"u16 of -1", R"({"v": -1})", getOf<u16>(77), rangeClear("77"), rangeSet("77")},
        {"u16 of 0 within 1..65535", R"({"v": 0})", getWithin<u16>(77, {1, 65535, false}),
         fine("true", "0"), {"", "0", "bounds: Value out of range.", {"Value out of range."}}},
        {"u16 of 0 unbounded", R"({"v": 0})", getWithin<u16>(77, {1, 2, true}), fine("true", "0"),
         fine("true", "0")},
        {"u16 of 65535 within 1..65535", R"({"v": 65535})", getWithin<u16>(77, {1, 65535, false}),
         fine("true", "65535"), fine("true", "65535")},
        {"u16 of true", R"({"v": true})", getOf<u16>(77), runtimeClear("true", "0", unexpected("Bool")),
         runtimeSet("0", unexpected("Bool"))},
        {"u16 flags absent", R"({})", flagsWithDefault(), fine("false", "4"), fine("false", "4")},
        {"u16 flags present", R"({"flags": 8})", flagsWithDefault(), fine("true", "8"), fine("true", "8")},
        // int32_t
        {"i32 of -1", R"({"v": -1})", getOf<i32>(77), fine("true", "-1"), fine("true", "-1")},
        {"i32 of min", R"({"v": -2147483648})", getOf<i32>(77), fine("true", "-2147483648"),
         fine("true", "-2147483648")},
        {"i32 of max", R"({"v": 2147483647})", getOf<i32>(77), fine("true", "2147483647"),
         fine("true", "2147483647")},
        {"i32 of max + 1", R"({"v": 2147483648})", getOf<i32>(77), rangeClear("77"), rangeSet("77")},
        {"i32 of min - 1", R"({"v": -2147483649})", getOf<i32>(77), rangeClear("77"), rangeSet("77")},
        {"i32 within -5..-1", R"({"v": 0})", getWithin<i32>(77, {-5, -1, false}), fine("true", "0"),
         {"", "0", "bounds: Value out of range.", {"Value out of range."}}},
        // uint32_t
        {"u32 of max", R"({"v": 4294967295})", getOf<u32>(77), fine("true", "4294967295"),
         fine("true", "4294967295")},
        {"u32 of max + 1", R"({"v": 4294967296})", getOf<u32>(77), rangeClear("77"), rangeSet("77")},
        {"u32 of -1", R"({"v": -1})", getOf<u32>(77), rangeClear("77"), rangeSet("77")},
        {"u32 of 3.0", R"({"v": 3.0})", getOf<u32>(77), runtimeClear("true", "0", unexpected("Double")),
         runtimeSet("0", unexpected("Double"))},
        {"u32 of string", R"({"v": "3"})", getOf<u32>(77), runtimeClear("true", "0", unexpected("String")),
         runtimeSet("0", unexpected("String"))},
        // uint64_t
        {"u64 of max", R"({"v": 18446744073709551615})", getOf<u64>(77),
         fine("true", "18446744073709551615"), fine("true", "18446744073709551615")},
        {"u64 of 0 from -0", R"({"v": -0})", getOf<u64>(77), fine("true", "0"), fine("true", "0")},
        {"u64 of -1", R"({"v": -1})", getOf<u64>(77), rangeClear("77"), rangeSet("77")},
        {"u64 of 2^64", R"({"v": 18446744073709551616})", getOf<u64>(77),
         runtimeClear("true", "0", unexpected("Double")), runtimeSet("0", unexpected("Double"))},
        {"u64 within 10..20", R"({"v": 21})", getWithin<u64>(77, {10, 20, false}), fine("true", "21"),
         {"", "21", "bounds: Value out of range.", {"Value out of range."}}},
        // float
        {"float of 0.1", R"({"v": 0.1})", getOf<float>(7), fine("true", "0.100000001"),
         fine("true", "0.100000001")},
        {"float of -3", R"({"v": -3})", getOf<float>(7), fine("true", "-3"), fine("true", "-3")},
        {"float of u64 max", R"({"v": 18446744073709551615})", getOf<float>(7),
         fine("true", "1.84467441e+19"), fine("true", "1.84467441e+19")},
        {"float of 1e308", R"({"v": 1e308})", getOf<float>(7), fine("true", "inf"), fine("true", "inf")},
        {"float of bool", R"({"v": false})", getOf<float>(7), runtimeClear("true", "0", unexpected("Bool")),
         runtimeSet("0", unexpected("Bool"))},
        {"float within 0..1", R"({"v": 2})", getWithin<float>(7, {0, 1, false}), fine("true", "2"),
         {"", "2", "bounds: Value out of range.", {"Value out of range."}}},
        {"float of inf within unbounded", R"({"v": 1e308})", getWithin<float>(7, {0, 1, true}),
         fine("true", "inf"), fine("true", "inf")},
        // double
        {"double of 3", R"({"v": 3})", getOf<double>(7), fine("true", "3"), fine("true", "3")},
        {"double of -3", R"({"v": -3})", getOf<double>(7), fine("true", "-3"), fine("true", "-3")},
        {"double of 1e308", R"({"v": 1e308})", getOf<double>(7), fine("true", "1e+308"),
         fine("true", "1e+308")},
        {"double of string", R"({"v": "3"})", getOf<double>(7), runtimeClear("true", "0", unexpected("String")),
         runtimeSet("0", unexpected("String"))},
        {"double within 0..1", R"({"v": 1.5})", getWithin<double>(7, {0, 1, false}),
         fine("true", "1.5"), {"", "1.5", "bounds: Value out of range.", {"Value out of range."}}},
        {"double within 0..1 of 1", R"({"v": 1})", getWithin<double>(7, {0, 1, false}),
         fine("true", "1"), fine("true", "1")},
        // std::string
        {"string", R"({"v": "abc"})", getOf<std::string>("preset"), fine("true", "'abc'"),
         fine("true", "'abc'")},
        {"string cut at NUL", R"({"v": "a\u0000b"})", getOf<std::string>("preset"), fine("true", "'a'"),
         fine("true", "'a'")},
        {"string of 5", R"({"v": 5})", getOf<std::string>("preset"),
         runtimeClear("true", e, unexpected("UnsignedInteger")), runtimeSet(e, unexpected("UnsignedInteger"))},
        {"string of -5", R"({"v": -5})", getOf<std::string>("preset"),
         runtimeClear("true", e, unexpected("Integer")), runtimeSet(e, unexpected("Integer"))},
        {"empty string nonEmpty", R"({"v": ""})", getWithin<std::string>("preset", {true}),
         fine("true", e), {"", e, "bounds: String must not be empty.", {"String must not be empty."}}},
        {"empty string allowed", R"({"v": ""})", getWithin<std::string>("preset", {false}),
         fine("true", e), fine("true", e)},
        // null and containers where a scalar is due
        {"u32 of null", R"({"v": null})", getOf<u32>(77),
         runtimeClear("true", "77", "Cannot store NULL type."), runtimeSet("77", "Cannot store NULL type.")},
        {"string of null", R"({"v": null})", getOf<std::string>("preset"),
         runtimeClear("true", "'preset'", "Cannot store NULL type."),
         runtimeSet("'preset'", "Cannot store NULL type.")},
        {"u32 of sequence", R"({"v": [1]})", getOf<u32>(77),
         runtimeClear("true", "77", "Cannot store a sequence into a scalar type."),
         runtimeSet("77", "Cannot store a sequence into a scalar type.")},
        {"bool of mapping", R"({"v": {}})", getOf(true),
         runtimeClear("true", "true", "Cannot store a mapping into a scalar type."),
         runtimeSet("true", "Cannot store a mapping into a scalar type.")},
        // absent keys, and a root that is not a mapping
        {"get absent", R"({"w": 1})", getOf<u32>(77), fine("false", "77"), fine("false", "77")},
        {"getRequired absent", R"({"w": 1})", requiredOf<u32>(77),
         {"false", "77", "", {"Required key not found: v"}},
         {"", "77", "runtime: Required key not found: v", {"Required key not found: v"}}},
        {"getRequired present", R"({"v": 9})", requiredOf<u32>(77), fine("true", "9"), fine("true", "9")},
        {"get on a sequence", R"([1, 2])", getOf<u32>(77), fine("false", "77"), fine("false", "77")},
        {"getRequired on a sequence", R"([1, 2])", requiredOf<std::string>("preset"),
         {"false", "'preset'", "", {"Required key not found: v"}},
         {"", "'preset'", "runtime: Required key not found: v", {"Required key not found: v"}}},
        // store called directly: the conversion's own text, not wrapped
        {"store string of 5", R"({"v": 5})", storeOf<std::string>("preset"),
         {"-", e, "", {unexpected("UnsignedInteger")}},
         {"", e, "runtime: " + unexpected("UnsignedInteger"), {unexpected("UnsignedInteger")}}},
        {"store u16 of 70000", R"({"v": 70000})", storeOf<u16>(77), {"-", "77", "", {kRange}},
         {"", "77", "bounds: " + kRange, {kRange}}},
        {"store of absent", R"({})", storeOf<u32>(77),
         {"-", "77", "", {"Cannot store a value with an unrecognized type."}},
         {"", "77", "runtime: Cannot store a value with an unrecognized type.",
          {"Cannot store a value with an unrecognized type."}}},
        // containers
        {"vector<string> with a number", R"({"v": ["a", 1, "c"]})",
         getOf(std::vector<std::string>{"x"}),
         runtimeClear("true", "['a','','c']", unexpected("UnsignedInteger")),
         runtimeSet("['a','','']", unexpected("UnsignedInteger"))},
        {"vector<u32>", R"({"v": [1, 4294967295, 0]})", getOf(std::vector<u32>{9}),
         fine("true", "[1,4294967295,0]"), fine("true", "[1,4294967295,0]")},
        {"vector<u32> with one out of range", R"({"v": [1, 4294967296, 3]})", getOf(std::vector<u32>{9}),
         rangeClear("[1,0,3]"), rangeSet("[1,0,0]")},
        {"vector<u64>", R"({"v": [18446744073709551615]})", getOf(std::vector<u64>{}),
         fine("true", "[18446744073709551615]"), fine("true", "[18446744073709551615]")},
        {"vector<float>", R"({"v": [0.5, 2, -1]})", getOf(std::vector<float>{}),
         fine("true", "[0.5,2,-1]"), fine("true", "[0.5,2,-1]")},
        {"vector of a mapping", R"({"v": {"x": 1}})", getOf(std::vector<std::string>{"x"}),
         runtimeClear("true", "['x']", "Cannot store non-sequence value into a sequence type."),
         runtimeSet("['x']", "Cannot store non-sequence value into a sequence type.")},
        {"empty vector", R"({"v": []})", getOf(std::vector<u32>{1, 2}), fine("true", "[]"),
         fine("true", "[]")},
        {"vector<string> required", R"({"v": ["z"]})", requiredOf(std::vector<std::string>{}),
         fine("true", "['z']"), fine("true", "['z']")},
        {"set<string>", R"({"v": ["b", "a", "b"]})", storeOf(std::set<std::string>{"old"}),
         fine("-", "{'a''b'}"), fine("-", "{'a''b'}")},
        {"set of a string", R"({"v": "b"})", storeOf(std::set<std::string>{"old"}),
         {"-", "{'old'}", "", {"Cannot store non-sequence value into a sequence type."}},
         {"", "{'old'}", "runtime: Cannot store non-sequence value into a sequence type.",
          {"Cannot store non-sequence value into a sequence type."}}},
        {"map<string,string>", R"({"v": {"y": "2", "x": "1"}})",
         getOf(std::map<std::string, std::string>{{"old", "o"}}), fine("true", "{x='1';y='2';}"),
         fine("true", "{x='1';y='2';}")},
        {"map<string,string> of a sequence", R"({"v": ["x"]})",
         getOf(std::map<std::string, std::string>{{"old", "o"}}),
         runtimeClear("true", "{old='o';}", "Cannot store non-mapping value into a mapping type."),
         runtimeSet("{old='o';}", "Cannot store non-mapping value into a mapping type.")},
        {"map<string,float> with null", R"({"v": {"x": null, "y": 2}})",
         getOf(std::map<std::string, float>{}), runtimeClear("true", "{x=0;y=2;}", "Cannot store NULL type."),
         runtimeSet("{}", "Cannot store NULL type.")},
        // base64 into a fixed buffer
        {"base64 of 32 bytes", R"({"v": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})", base64Of(32),
         fine("-", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
         fine("-", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")},
        {"base64 of 31 bytes", R"({"v": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="})", base64Of(32),
         {"-", std::string(64, 'e'), "", {"Cannot decode string."}},
         {"", std::string(64, 'e'), "runtime: Cannot decode string.", {"Cannot decode string."}}},
        {"base64 with '-'", R"({"v": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8="})", base64Of(32),
         {"-", std::string(64, 'e'), "", {"Cannot decode string."}},
         {"", std::string(64, 'e'), "runtime: Cannot decode string.", {"Cannot decode string."}}},
        {"base64 with '_'", R"({"v": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd_h8="})", base64Of(32),
         {"-", std::string(64, 'e'), "", {"Cannot decode string."}},
         {"", std::string(64, 'e'), "runtime: Cannot decode string.", {"Cannot decode string."}}},
        {"base64 of 43 characters", R"({"v": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})", base64Of(32),
         {"-", std::string(64, 'e'), "", {"Cannot decode string."}},
         {"", std::string(64, 'e'), "runtime: Cannot decode string.", {"Cannot decode string."}}},
        {"base64 of a number", R"({"v": 5})", base64Of(3),
         {"-", "eeeeee", "", {unexpected("UnsignedInteger"), "Cannot decode string."}},
         {"", "eeeeee", "runtime: " + unexpected("UnsignedInteger"), {unexpected("UnsignedInteger")}}},
    };
    return r;
}

} // namespace

TEST(JsonAccess, Matrix) {
    for (const Row& row : rows()) {
        for (bool flag : {false, true}) {
            // All rows share the same assertion, so its location alone would not tell which row
            // failed. The trace adds the row's name and the flag.
            SCOPED_TRACE(std::string(row.name) + (flag ? " (throw flag)" : " (no flag)"));
            // The flag given to the constructor decides whether errors in the tree are thrown or
            // only logged. Each run gets its own reader, which stays alive while run reads its
            // root.
            w4::JsonReader reader(flag);
            // A document that does not parse ends the whole test here, and the remaining rows are
            // not run. Parsing happens before run installs its capture, so lines logged by the
            // parser are not part of the outcome.
            ASSERT_TRUE(reader.parse(row.doc, 1));
            // A mismatch is recorded and the loop goes on, so one pass reports every row that
            // differs.
            EXPECT_EQ(flag ? row.flagSet : row.flagClear, run(reader.root(), row.access));
        }
    }
}

// The error policy follows the node read, so a copy keeps it.
TEST(JsonAccess, CopiedTreeKeepsPolicy) {
    // Declared outside the inner block so that it outlives the reader. The access below then works
    // on the copy alone, after the reader has been destroyed.
    JsonNode copy;
    {
        w4::JsonReader reader(true);
        // Zero fits a u16 but lies outside 1..65535, so the conversion succeeds and only the limit
        // check can fail. Without the throw flag that failure would be silent, which makes the
        // exception below proof of the copied policy.
        ASSERT_TRUE(reader.parse(R"({"port": 0})"));
        copy = reader.root();
    }
    u16 port = 5;
    // Keeps the expected error lines away from the configured log output; what it collects is not
    // examined.
    qvtest::LogCapture log;
    EXPECT_THROW(copy.get("port", port, {1, 65535, false}), w4::JsonOutOfBoundsError);
    // A node that never came from a reader has no throw policy: a missing key, even a required
    // one, gives false. An exception from either call would fail the test.
    JsonNode handBuilt;
    EXPECT_FALSE(handBuilt.get("port", port));
    EXPECT_FALSE(handBuilt.getRequired("port", port));
}

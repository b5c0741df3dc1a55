// The mapping table of a manifest request: each written form and its exact text, read back
// through the JSON reader; the older entry form; "access" as letters, numbers and wrong kinds.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "apiserver/src/manifestmapping.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "support/logcapture.h"

namespace vq {
void PrintTo(const ManifestSource& s, std::ostream* os) {
    *os << "{src " << s.src << ", include " << s.include.size() << ", exclude "
        << s.exclude.size() << ", flags " << s.flags << ", size " << s.size << ", mtimeus "
        << s.mtimeus << ", access " << s.access << "}";
}
} // namespace vq

namespace {

using vq::ManifestMappings;
using vq::ManifestSource;

// The text without the blanks and line ends the pretty writer puts between tokens.
std::string compact(const std::string& json) {
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < json.size())
                out += json[++i];
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\n') {
            out += c;
        }
    }
    return out;
}

ManifestSource source(const char* src, u16 flags = 0, u64 size = 0, u64 mtimeus = 0,
                      u32 access = 0, std::vector<std::string> include = {},
                      std::vector<std::string> exclude = {}) {
    ManifestSource s;
    s.src = src;
    s.include = std::move(include);
    s.exclude = std::move(exclude);
    s.flags = flags;
    s.size = size;
    s.mtimeus = mtimeus;
    s.access = access;
    return s;
}

// Reads one entry from JSON text with the throwing policy of API requests.
ManifestSource readEntry(const std::string& json) {
    w4::JsonReader reader(true);
    EXPECT_TRUE(reader.parse(json)) << json;
    ManifestSource out = source("left over", 9, 9, 9, 9, {"i"}, {"e"});
    vq::readManifestSource(reader.root(), out);
    return out;
}

TEST(ManifestMapping, EveryWrittenFormRoundTrips) {
    struct Row {
        const char* name;
        ManifestSource in;
        const char* text;
    };
    const Row rows[] = {
        {"bare path", source("/data/a b.txt"), R"("/data/a b.txt")"},
        {"path with include", source("/data/dir", 0, 0, 0, 0, {"*.log", "*.txt"}),
         R"({"src":"/data/dir","include":["*.log","*.txt"]})"},
        {"path with exclude", source("/data/dir", 0, 0, 0, 0, {}, {"tmp"}),
         R"({"src":"/data/dir","exclude":["tmp"]})"},
        {"file, all numbers zero", source("/f", ManifestSource::FlagFile),
         R"({"src":"/f","flags":4,"size":0,"access":0,"mtimeus":0})"},
        {"file with everything", source("/g", 4, 1ull << 40, 1700000000123456ull, 7, {"a"}, {"b"}),
         R"({"src":"/g","include":["a"],"exclude":["b"],"flags":4,"size":1099511627776,)"
         R"("access":7,"mtimeus":1700000000123456})"},
        {"empty directory", source("/d", ManifestSource::FlagEmptyDirectory, 0, 5, 0),
         R"({"src":"/d","flags":2,"size":0,"access":0,"mtimeus":5})"},
        {"access beyond 31 bits", source("/h", 4, 1, 1, 0xFFFFFFFFu),
         R"({"src":"/h","flags":4,"size":1,"access":-1,"mtimeus":1})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        w4::json::Writer w;
        vq::writeManifestSource(w, r.in);
        const std::string text = w.getString();
        EXPECT_EQ(compact(text), r.text);
        EXPECT_EQ(readEntry(text), r.in);
    }
}

TEST(ManifestMapping, TheTableIsOneObjectInDestinationOrder) {
    ManifestMappings m;
    m["/dst/b"] = source("/src/b", ManifestSource::FlagFile, 3, 4, 6);
    m["/dst/a"] = source("/src/a");
    m["/dst/c"] = source("/src/c", 0, 0, 0, 0, {"x"});
    w4::json::Writer w;
    w << w4::json::StartObject << "mappings";
    vq::writeManifestMappings(w, m);
    w << w4::json::EndObject;
    const std::string text = w.getString();
    EXPECT_EQ(compact(text), R"({"mappings":{"/dst/a":"/src/a","/dst/b":{"src":"/src/b","flags":4,)"
                             R"("size":3,"access":6,"mtimeus":4},)"
                             R"("/dst/c":{"src":"/src/c","include":["x"]}}})");

    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse(text));
    ManifestMappings back;
    for (const auto& [key, node] : reader.root()["mappings"].keys())
        vq::readManifestSource(*node, back[key]);
    EXPECT_EQ(back, m);
}

TEST(ManifestMapping, ReadsEveryEntryForm) {
    struct Row {
        const char* name;
        const char* json;
        ManifestSource expected;
    };
    const Row rows[] = {
        // The older form.
        {"older, file size only", R"({"srcPath":"/o","fileSize":12})", source("/o", 4, 12)},
        {"older, no file size stops", R"({"srcPath":"/o","isEmptyDir":true,"executable":true,)"
                                      R"("modificationTime":3})",
         source("/o")},
        {"older, everything", R"({"srcPath":"/o","fileSize":0,"isEmptyDir":true,)"
                              R"("executable":true,"modificationTime":99})",
         source("/o", 2, 0, 99, 1)},
        {"older, not executable", R"({"srcPath":"/o","fileSize":1,"executable":false})",
         source("/o", 4, 1)},
        {"older wins over src", R"({"srcPath":"/old","src":"/new","fileSize":5})",
         source("/old", 4, 5)},
        // The current form.
        {"size without flags is a file", R"({"src":"/s","size":8})", source("/s", 4, 8)},
        {"no size stops", R"({"src":"/s","flags":2,"mtimeus":1,"access":7,"include":["i"]})",
         source("/s", 0, 0, 0, 0, {"i"})},
        {"access rwx", R"({"src":"/s","size":1,"access":"rwx"})", source("/s", 4, 1, 0, 7)},
        {"access x", R"({"src":"/s","size":1,"access":"x"})", source("/s", 4, 1, 0, 1)},
        {"access xx", R"({"src":"/s","size":1,"access":"xx"})", source("/s", 4, 1, 0, 1)},
        {"access xyz", R"({"src":"/s","size":1,"access":"xyz"})", source("/s", 4, 1, 0, 1)},
        {"access wr", R"({"src":"/s","size":1,"access":"wr"})", source("/s", 4, 1, 0, 6)},
        {"access empty text", R"({"src":"/s","size":1,"access":""})", source("/s", 4, 1)},
        {"access 5", R"({"src":"/s","size":1,"access":5})", source("/s", 4, 1, 0, 5)},
        {"access -2", R"({"src":"/s","size":1,"access":-2})",
         source("/s", 4, 1, 0, 0xFFFFFFFEu)},
        {"access beyond 32 bits", R"({"src":"/s","size":1,"access":4294967301})",
         source("/s", 4, 1, 0, 5)},
        {"access null", R"({"src":"/s","size":1,"access":null})", source("/s", 4, 1)},
    };
    for (const Row& r : rows)
        EXPECT_EQ(readEntry(r.json), r.expected) << r.name;
}

TEST(ManifestMapping, FailuresThrowOnRequestTreesAndAreLoggedOtherwise) {
    struct Row {
        const char* json;
        const char* message;
        ManifestSource afterwards;   // on a tree without the throw flag
    };
    const Row rows[] = {
        {R"({"src":"/s","size":1,"access":[7]})", "Expected int or string", source("/s", 4, 1)},
        {R"({"src":"/s","size":1,"access":true})", "Expected int or string", source("/s", 4, 1)},
        {R"({"src":"/s","size":1,"access":1.5})", "Expected int or string", source("/s", 4, 1)},
        {R"({"size":2,"flags":2})", "Required key not found: src", source("", 2, 2)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        std::optional<std::string> thrown;
        {
            qvtest::LogCapture log;
            w4::JsonReader reader(true);
            ASSERT_TRUE(reader.parse(r.json));
            ManifestSource out;
            try {
                vq::readManifestSource(reader.root(), out);
            } catch (const w4::JsonRuntimeError& e) {
                thrown = e.what();
            }
            EXPECT_TRUE(log.contains(r.message));
        }
        EXPECT_EQ(thrown, std::optional<std::string>(r.message));

        qvtest::LogCapture log;
        w4::JsonReader reader(false);
        ASSERT_TRUE(reader.parse(r.json));
        ManifestSource out;
        vq::readManifestSource(reader.root(), out);
        EXPECT_EQ(log.count(r.message), 1);
        EXPECT_EQ(out, r.afterwards);
    }
}

TEST(ManifestMapping, AccessLetters) {
    struct Row {
        const char* text;
        u32 bits;
    };
    const Row rows[] = {{"", 0}, {"r", 4}, {"w", 2}, {"x", 1}, {"rwx", 7}, {"xwr", 7},
                        {"rrr", 4}, {"R W X", 0}, {"-rw-r--r--", 6}};
    for (const Row& r : rows)
        EXPECT_EQ(vq::parseAccessLetters(r.text), r.bits) << r.text;
}

} // namespace

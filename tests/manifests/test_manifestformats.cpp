// Stored manifest forms: sealed pairs (one string or slices), the file-list arrays with their
// damaged variants, and priority lanes, each under both error policies of the JSON tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/manifests/manifestformats.h"
#include "support/logcapture.h"

namespace vq {
namespace {

using Entry = ManifestMaker::SourceEntry;

// Writes and reads the stored manifest forms and compares both the values and the exact ERROR
// lines. Pairs travel from writePair through the JSON text to readPair, and file lists from
// writeLists to readFileLists; priority lanes are only read, from literal JSON. Sealing depends on
// two at-rest keys set through free functions, so SetUp has to install them before a body runs,
// and TearDown wipes them again. Readers run on trees built with the throw flag off and on, since
// the flag decides whether a bad member is logged or raised. Most destinations start out with old
// content, which shows whether a reader replaces, appends or leaves them alone.
class ManifestFormatsTest : public ::testing::Test {
protected:
    void SetUp() override { installKeys(); }
    void TearDown() override { wipeAtRestKeys(); }

    // The bytes are computed rather than random, so each run seals under the same two keys. They
    // differ from the first byte on: at i = 0 the table key holds 0x31 and the server key 0x9e, at
    // i = 1 0x32 and 0x9b.
    static void installKeys() {
        u8 table[AT_REST_KEY_SIZE];
        u8 server[AT_REST_KEY_SIZE];
        for (size_t i = 0; i < AT_REST_KEY_SIZE; ++i) {
            table[i] = static_cast<u8>(0x31 + i);
            server[i] = static_cast<u8>(0x9e ^ (i * 5));
        }
        setAtRestTableKey(table);
        setAtRestServerKey(server);
    }

    // These helpers return a value, so they can only use the EXPECT macros: ASSERT returns without
    // a value and would not compile here. After a failure the test therefore goes on with whatever
    // out holds.
    static std::string seal(const std::string& plain) {
        std::string out;
        EXPECT_TRUE(encryptAtRest(plain, out));
        return out;
    }
    // Decrypts directly, without readManifestPair, so the stored form is checked independently of
    // the reader that normally consumes it.
    static std::string open(const std::string& sealed) {
        std::string out;
        EXPECT_TRUE(decryptAtRest(sealed, out));
        return out;
    }
    // The pair's stored text; *sealed tells whether writeManifestPair reported success.
    static std::string writePair(const ManifestPair& pair, bool* sealed = nullptr) {
        w4::json::Writer writer;
        const bool ok = writeManifestPair(writer, pair);
        if (sealed)
            *sealed = ok;
        // This holds for failed writes too: a writer that gives up halfway must still close what
        // it opened, or the text around the pair would be broken.
        EXPECT_EQ(0u, writer.depth()) << "the value must be complete";
        return writer.getString();
    }
    static ManifestPair readPair(const std::string& text, bool throwing = false) {
        w4::JsonReader reader(throwing);
        EXPECT_TRUE(reader.parse(text));
        // Both texts start non-empty, so a reader that returns early without clearing its output
        // cannot pass for one that gives an empty pair. With the throw flag on, an exception
        // leaves through this function and the pair is lost.
        ManifestPair pair{"stale", "stale"};
        readManifestPair(reader.root(), pair);
        return pair;
    }
};

// Distinct at every offset, so a dropped, repeated or reordered slice cannot read back equal.
std::string patterned(size_t size, char salt) {
    std::string text(size, '\0');
    // The 90 possible values run from '!' to 'z', so the text is printable but includes quotes and
    // backslashes. With salt 'r' (114), offset 0 gives 114 % 90 = 24, the character '9', and
    // offset 1 gives 145 % 90 = 55, an 'X'. The i / 4093 term shifts the pattern, which would
    // otherwise repeat every 90 characters.
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('!' + (i * 31 + i / 4093 + salt) % 90);
    return text;
}

TEST_F(ManifestFormatsTest, PairsRoundTripAsOneStringOrAsConsecutiveSlices) {
    struct Row {
        size_t readSize;
        size_t writeSize;
        size_t readSlices;  // 0: a single string
        size_t writeSlices;
    };
    // The rows sit on the slice boundary. A text of exactly kManifestSliceSize is still one
    // string, one character more makes two slices, and 2 * kManifestSliceSize + 5 makes three, the
    // last holding 5 characters. Each member chooses its form by its own length, so one pair can
    // mix a string and an array.
    const Row rows[] = {
        {1, 40, 0, 0},
        {kManifestSliceSize, 7, 0, 0},
        {kManifestSliceSize + 1, kManifestSliceSize, 2, 0},
        {9, 2 * kManifestSliceSize + 5, 0, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.readSize << " / " << row.writeSize);
        const ManifestPair pair{patterned(row.readSize, 'r'), patterned(row.writeSize, 'w')};
        bool sealed = false;
        const std::string text = writePair(pair, &sealed);
        EXPECT_TRUE(sealed);

        w4::JsonReader reader(false);
        ASSERT_TRUE(reader.parse(text));
        const w4::JsonNode& root = reader.root();
        ASSERT_TRUE(root.isMapping());
        EXPECT_LT(text.find("\"readManifest\""), text.find("\"writeManifest\""));
        const struct {
            const char* key;
            const std::string& plain;
            size_t slices;
        } members[] = {{"readManifest", pair.read, row.readSlices},
                       {"writeManifest", pair.write, row.writeSlices}};
        for (const auto& member : members) {
            const w4::JsonNode& value = root[member.key];
            if (member.slices == 0) {
                ASSERT_EQ(w4::JsonNode::String, value.scalarTag()) << member.key;
                EXPECT_EQ(member.plain, open(value.string()));
                continue;
            }
            // Each element opens on its own to the next slice of the text.
            ASSERT_TRUE(value.isSequence()) << member.key;
            // Must stop the test on a mismatch, because the loop below indexes items() by the
            // expected count.
            ASSERT_EQ(member.slices, value.items().size());
            for (size_t i = 0; i < member.slices; ++i)
                EXPECT_EQ(member.plain.substr(i * kManifestSliceSize, kManifestSliceSize),
                          open(value.items()[i]->string()))
                    << member.key << " slice " << i;
        }
        // The throw flag must make no difference to a well-formed pair.
        EXPECT_EQ(pair, readPair(text));
        EXPECT_EQ(pair, readPair(text, true));
    }
}

TEST_F(ManifestFormatsTest, PairWithAnEmptyTextIsNullAndNonMappingsReadEmpty) {
    // One empty text is enough to make the whole pair null, so the other text is not stored
    // either. The write still reports success, as there was nothing it failed to seal.
    for (const ManifestPair& pair : {ManifestPair{"read", ""}, ManifestPair{"", "write"},
                                     ManifestPair{}}) {
        bool sealed = false;
        EXPECT_EQ("null", writePair(pair, &sealed));
        EXPECT_TRUE(sealed);
    }
    // A value that is not a mapping counts as "no pair" and not as an error: even on a throwing
    // tree there is neither an exception nor a log line.
    qvtest::LogCapture log;
    for (const char* text : {"null", "\"x\"", "[1]", "7"}) {
        EXPECT_EQ(ManifestPair{}, readPair(text, true)) << text;
    }
    EXPECT_EQ(0u, log.size());
}

TEST_F(ManifestFormatsTest, ChangedByteInASealedTextReadsBackEmpty) {
    const ManifestPair small{"read manifest", "write manifest"};
    const ManifestPair sliced{patterned(kManifestSliceSize + 300, 'a'), "write manifest"};
    const std::string smallText = writePair(small);
    const std::string slicedText = writePair(sliced);

    // Flips one base64 character well inside the n-th sealed string of the document.
    auto damage = [](std::string text, int sealedIndex) {
        size_t start = 0;
        // Each pass searches from one past the previous hit, so index 0 stops at the first sealed
        // string and index 1 at the second. In slicedText both of these are slices of the read
        // manifest, as its 300 extra characters form a second slice.
        for (int i = 0; i <= sealedIndex; ++i)
            start = text.find("\"AAAAA", start + 1);  // key index 0 encodes as "AAAAA"
        EXPECT_NE(std::string::npos, start);
        // Counted from the opening quote, so the sealed strings have to be longer than this for
        // the change to fall inside one.
        const size_t at = start + 100;
        // A 'Q' becomes 'R' and anything else becomes 'Q', so the character always changes yet
        // stays in the base64 alphabet. The JSON still parses, and the failure comes from the
        // sealed content.
        text[at] = text[at] == 'Q' ? 'R' : 'Q';
        return text;
    };
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"read string", damage(smallText, 0)},
        {"write string", damage(smallText, 1)},
        {"first slice", damage(slicedText, 0)},
        {"second slice", damage(slicedText, 1)},
    };
    // The undamaged texts must read back first, otherwise the empty results below would prove
    // nothing about the changed byte.
    ASSERT_EQ(small, readPair(smallText));
    ASSERT_EQ(sliced, readPair(slicedText));
    for (const Row& row : rows) {
        qvtest::LogCapture log;
        // One damaged string empties both members, although the other one is intact. No
        // half-filled pair comes out, and unlike a missing member this raises nothing on a
        // throwing tree.
        EXPECT_EQ(ManifestPair{}, readPair(row.text)) << row.name;
        EXPECT_EQ(ManifestPair{}, readPair(row.text, true)) << row.name;
        EXPECT_EQ(0u, log.size()) << row.name << ": a text that does not open adds no line";
    }
}

TEST_F(ManifestFormatsTest, SaveWithoutKeysReportsFailureAndStaysWellFormed) {
    wipeAtRestKeys();
    // The two sizes take the single-string and the sliced path.
    for (size_t size : {size_t{10}, kManifestSliceSize + 1}) {
        const ManifestPair pair{patterned(size, 'k'), "write"};
        // Starts as true, so the false expected below has to come from the writer.
        bool sealed = true;
        const std::string text = writePair(pair, &sealed);
        EXPECT_FALSE(sealed) << size;
        w4::JsonReader reader(true);
        ASSERT_TRUE(reader.parse(text)) << text;
        EXPECT_TRUE(reader.root().isMapping());
        // What remains is an empty mapping: no member is written in plain text or half sealed.
        EXPECT_TRUE(reader.root().keys().empty()) << text;
    }
}

TEST_F(ManifestFormatsTest, MissingOrMalformedMemberGivesAnEmptyPairAndItsLine) {
    const std::string sealedRead = seal("read manifest");
    const std::string sealedWrite = seal("write manifest");
    struct Row {
        std::string text;
        std::vector<std::string> lines;  // the ERROR lines on a tree without the throw flag
    };
    // Each fault is in the shape of the JSON, not in the sealed bytes, and that is what earns a
    // log line. The last row has a valid first slice followed by null, so one bad element spoils
    // the whole array.
    const Row rows[] = {
        {"{\"readManifest\": \"" + sealedRead + "\"}", {"Required key not found: writeManifest"}},
        {"{\"writeManifest\": \"" + sealedWrite + "\"}", {"Required key not found: readManifest"}},
        // The second member is looked at whatever the first gave.
        {"{}", {"Required key not found: readManifest", "Required key not found: writeManifest"}},
        {"{\"readManifest\": \"" + sealedRead + "\", \"writeManifest\": 5}",
         {"Failed to store value: unexpected UnsignedInteger type."}},
        {"{\"readManifest\": [\"" + sealedRead + "\", null], \"writeManifest\": \"" +
             sealedWrite + "\"}",
         {"Cannot store NULL type."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 40));
        {
            qvtest::LogCapture log;
            EXPECT_EQ(ManifestPair{}, readPair(row.text));
            // Compares the full list, so an extra line or a different order fails as well.
            EXPECT_EQ(row.lines, log.texts());
        }
        qvtest::LogCapture quiet;
        // The same texts that were only logged above now raise an exception out of readPair.
        EXPECT_THROW(readPair(row.text, true), w4::JsonRuntimeError);
    }
    // Both members present and sealed: the same reader takes it.
    EXPECT_EQ((ManifestPair{"read manifest", "write manifest"}),
              readPair("{\"readManifest\": \"" + sealedRead + "\", \"writeManifest\": [\"" +
                       sealedWrite + "\"]}"));
}

// ----- file lists

ManifestMaker::FileLists makeLists(std::vector<Entry> fileSystem, std::vector<Entry> s3) {
    ManifestMaker::FileLists lists;
    lists.lists[ManifestMaker::List_FileSystem] = std::move(fileSystem);
    lists.lists[ManifestMaker::List_S3] = std::move(s3);
    return lists;
}

// Puts all six fields into text, so a mismatch prints readably. An entry {"a", "A", 1, 3, 0, 1} in
// list 0 gives "list 0: {a > A 1 3 0 1}". Empty lists still get their line, so an entry in the
// wrong list shows up.
std::string describe(const ManifestMaker::FileLists& lists) {
    std::string out;
    for (u32 list = 0; list < ManifestMaker::ListCount; ++list) {
        out += "list " + std::to_string(list) + ":";
        for (const Entry& e : lists.lists[list])
            out += " {" + e.src.string() + " > " + e.dest.string() + " " + std::to_string(e.size) +
                   " " + std::to_string(e.mtime) + " " + std::to_string(e.emptyDir) + " " +
                   std::to_string(e.flags) + "}";
        out += "\n";
    }
    return out;
}

std::string writeLists(const ManifestMaker::FileLists& lists) {
    w4::json::Writer writer;
    writeFileLists(writer, lists);
    EXPECT_EQ(0u, writer.depth());
    return writer.getString();
}

TEST_F(ManifestFormatsTest, FileListsRoundTripInColumnOrder) {
    // The values strain the columns: a size of 2^40 needs more than 32 bits, one mtime is the
    // largest u64, and the paths hold a space, a backslash and UTF-8 bytes.
    const ManifestMaker::FileLists lists = makeLists(
        {{"/data/a b.bin", "out/a b.bin", 1ull << 40, 1700000000123456ull, 0, 1},
         {"/data/back\\slash", "out/\xc3\xa9t\xc3\xa9", 0, 5, 0, 0},
         {"/data/empty/", "out/empty", 0, 77, 1, 0}},
        {{"s3root/bucket/key.txt", "remote/key.txt", 12, 18446744073709551615ull, 0, 0}});
    const std::string text = writeLists(lists);

    size_t at = 0;
    // Searching for the quoted names keeps a path that contains such a word from matching. Each
    // key must start after the one before it.
    for (const char* key :
         {"\"src\"", "\"dest\"", "\"size\"", "\"mtime\"", "\"emptyDir\"", "\"flags\"", "\"fileTypes\""}) {
        const size_t next = text.find(key);
        ASSERT_NE(std::string::npos, next) << key;
        EXPECT_LT(at, next) << key << " out of order";
        at = next;
    }
    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse(text));
    std::vector<u32> fileTypes;
    std::vector<i32> emptyDir;
    ASSERT_TRUE(reader.root().getRequired("fileTypes", fileTypes));
    ASSERT_TRUE(reader.root().get("emptyDir", emptyDir));
    // The lists are flattened into shared columns, list 0 first, and fileTypes holds each row's
    // list index: three file system entries and one S3 entry give 0, 0, 0, 1.
    EXPECT_EQ((std::vector<u32>{0, 0, 0, 1}), fileTypes);
    EXPECT_EQ((std::vector<i32>{0, 0, 1, 0}), emptyDir);

    ManifestMaker::FileLists back;
    readFileLists(reader.root(), back);
    EXPECT_EQ(describe(lists), describe(back));
    EXPECT_EQ(lists.lists, back.lists);
}

TEST_F(ManifestFormatsTest, FileListsEdgeCases) {
    const ManifestMaker::FileLists existing =
        makeLists({{"old0", "o0", 1, 1, 0, 0}}, {{"old1", "o1", 2, 2, 0, 0}});
    struct Row {
        const char* name;
        std::string text;
        ManifestMaker::FileLists before;
        ManifestMaker::FileLists after;     // what the reader leaves when it does not throw
        std::vector<std::string> errors;    // ERROR lines without the throw flag
    };
    // Rows are accepted or refused as a whole: one bad fileTypes value or a short column adds
    // nothing, not even the valid rows before it. Any nonzero emptyDir, -1 included, is stored as
    // 1 and forces size and flags to 0, so size 500 with flags 1 reads as 0 and 0 while mtime 42
    // stays. A missing size is reported twice, as an absent key and then as a length mismatch. In
    // the append row, fileTypes 1, 0, 1 sends n0 and n2 to list 1 and n1 to list 0, behind the old
    // entries.
    const Row rows[] = {
        {"seven empty arrays", writeLists({}), {}, {}, {}},
        {"no fileTypes: all in list 0",
         R"({"src": ["a", "b"], "dest": ["A", "B"], "size": [1, 2], "mtime": [3, 4],
             "emptyDir": [0, 0], "flags": [1, 0]})",
         {},
         makeLists({{"a", "A", 1, 3, 0, 1}, {"b", "B", 2, 4, 0, 0}}, {}),
         {}},
        {"no mtime and flags: zeros",
         R"({"src": ["a"], "dest": ["A"], "size": [9], "emptyDir": [0], "fileTypes": [1]})",
         {},
         makeLists({}, {{"a", "A", 9, 0, 0, 0}}),
         {}},
        {"emptyDir with size and flags",
         R"({"src": ["d", "e"], "dest": ["D", "E"], "size": [500, 6], "mtime": [42, 43],
             "emptyDir": [1, -1], "flags": [1, 1], "fileTypes": [0, 1]})",
         {},
         makeLists({{"d", "D", 0, 42, 1, 0}}, {{"e", "E", 0, 43, 1, 0}}),
         {}},
        {"fileTypes 2 adds none, also not the entry before it",
         R"({"src": ["a", "b"], "dest": ["A", "B"], "size": [1, 2], "mtime": [3, 4],
             "emptyDir": [0, 0], "flags": [0, 0], "fileTypes": [0, 2]})",
         existing,
         existing,
         {"invalid file type"}},
        {"mtime one short",
         R"({"src": ["a", "b"], "dest": ["A", "B"], "size": [1, 2], "mtime": [3],
             "emptyDir": [0, 0]})",
         existing,
         existing,
         {"mismatched sequence lengths"}},
        {"size missing",
         R"({"src": ["a"], "dest": ["A"], "emptyDir": [0]})",
         {},
         {},
         {"Required key not found: size", "mismatched sequence lengths"}},
        {"append after existing entries",
         R"({"src": ["n0", "n1", "n2"], "dest": ["N0", "N1", "N2"], "size": [5, 6, 7],
             "mtime": [8, 9, 10], "emptyDir": [0, 0, 0], "flags": [0, 1, 0],
             "fileTypes": [1, 0, 1]})",
         existing,
         makeLists({{"old0", "o0", 1, 1, 0, 0}, {"n1", "N1", 6, 9, 0, 1}},
                   {{"old1", "o1", 2, 2, 0, 0}, {"n0", "N0", 5, 8, 0, 0}, {"n2", "N2", 7, 10, 0, 0}}),
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            w4::JsonReader reader(false);
            ASSERT_TRUE(reader.parse(row.text));
            ManifestMaker::FileLists lists = row.before;
            qvtest::LogCapture log;
            readFileLists(reader.root(), lists);
            EXPECT_EQ(row.errors, log.texts());
            EXPECT_EQ(describe(row.after), describe(lists));
        }
        w4::JsonReader reader(true);
        ASSERT_TRUE(reader.parse(row.text));
        // A fresh copy, since the reader appends and the first pass has already filled its own
        // lists.
        ManifestMaker::FileLists lists = row.before;
        qvtest::LogCapture quiet;
        if (row.errors.empty()) {
            EXPECT_NO_THROW(readFileLists(reader.root(), lists));
            EXPECT_EQ(describe(row.after), describe(lists));
        } else {
            EXPECT_THROW(readFileLists(reader.root(), lists), w4::JsonRuntimeError);
            EXPECT_EQ(describe(row.before), describe(lists)) << "a throw adds nothing";
        }
    }
}

// ----- priority lanes

std::string describe(const std::vector<PriorityLane>& lanes) {
    std::string out;
    for (const PriorityLane& lane : lanes)
        out += lane.name + "=" + std::to_string(lane.weight) + " ";
    return out;
}

TEST_F(ManifestFormatsTest, PriorityLanes) {
    struct Row {
        const char* text;
        std::vector<PriorityLane> lanes;
        std::vector<std::string> errors;
    };
    // Weights that are mappings or arrays are passed over silently, while a scalar of the wrong
    // type gets a line naming the lane. The string "0.5" is not converted, but integers are, and
    // zero and negative weights are kept. Lanes come out ordered by name: "normal" before "low" in
    // the text gives low first.
    const Row rows[] = {
        {R"({"normal": 0.75, "low": 0.25})", {{"low", 0.25f}, {"normal", 0.75f}}, {}},
        {"[0.5]", {}, {}},
        {"null", {}, {}},
        {"0.5", {}, {}},
        {R"({"a": {"x": 1.0}, "b": [1.0], "c": 0.5})", {{"c", 0.5f}}, {}},
        {R"({"n": 2, "m": 0, "neg": -3})", {{"m", 0.0f}, {"n", 2.0f}, {"neg", -3.0f}}, {}},
        {R"({"a": true, "b": "0.5", "c": null, "d": 1.5})",
         {{"d", 1.5f}},
         {"Priority lane \"a\" skipped: its weight is of Bool type.",
          "Priority lane \"b\" skipped: its weight is of String type.",
          "Priority lane \"c\" skipped: its weight is of Null type."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        for (bool throwing : {false, true}) {
            w4::JsonReader reader(throwing);
            ASSERT_TRUE(reader.parse(row.text));
            // The old lane must vanish in every row, also for null and other non-mappings, so the
            // reader clears its output before anything else can end the read.
            std::vector<PriorityLane> lanes{{"stale", 9.0f}};
            qvtest::LogCapture log;
            readPriorityLanes(reader.root(), lanes);
            EXPECT_EQ(describe(row.lanes), describe(lanes));
            // Exact float comparison is sound here because weights such as 0.75 and 0.25 have
            // exact binary forms.
            EXPECT_EQ(row.lanes, lanes);
            // Errors never throw: one bad weight does not cost the destination its other lanes.
            EXPECT_EQ(row.errors, log.texts());
            EXPECT_TRUE(log.texts(w4::LogLevel_DebugError).empty());
        }
    }
}

TEST_F(ManifestFormatsTest, LanesReadAsAMemberThroughTheNodeGetter) {
    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse(R"({"lanes": {"normal": 0.5, "high": 2.0}})"));
    std::vector<PriorityLane> lanes{{"stale", 1.0f}};
    EXPECT_TRUE(reader.root().get("lanes", lanes));
    EXPECT_EQ((std::vector<PriorityLane>{{"high", 2.0f}, {"normal", 0.5f}}), lanes);
    std::vector<PriorityLane> untouched{{"kept", 1.0f}};
    // An absent member returns false and leaves the vector as it was, so a caller can preset
    // defaults. This differs from calling readPriorityLanes on a null node, which empties it.
    EXPECT_FALSE(reader.root().get("missing", untouched));
    EXPECT_EQ((std::vector<PriorityLane>{{"kept", 1.0f}}), untouched);
}

} // namespace
} // namespace vq

// Identifiers: object ids, server ids and UIDs, token texts, token session ids and the source
// session text of log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/net/id.h"

namespace {

// Builds the expected text separately through printf: 16 digits of instance, one of type, a fixed
// zero and 14 of sequence, 32 in all. The mask keeps the sequence to 56 bits, since the width in
// the format is only a minimum and would let a larger value run longer.
std::string reference(u64 instance, unsigned type, u64 sequence) {
    char buf[64];
    snprintf(buf, sizeof buf, "%016llx%01x%01x%014llx", static_cast<unsigned long long>(instance),
             type, 0u, static_cast<unsigned long long>(sequence & ((1ull << 56) - 1)));
    return buf;
}

TEST(ObjectId, FormatOfEachFieldAndTheSequenceBound) {
    // Manifest 5 of a server whose instance id has eight significant digits.
    EXPECT_EQ(vq::formatObjectId(vq::ObjectType_Manifest, 0x89abcdefull, 5),
              "0000000089abcdef" "1" "0" "0000000000000" "5");
    // The largest sequence that fits fills all 14 digits and leaves the type digit 4 and the zero
    // after it untouched.
    EXPECT_EQ(vq::formatObjectId(vq::ObjectType_Connection, ~0ull, (1ull << 56) - 1),
              "ffffffffffffffff40ffffffffffffff");
    // Above 2^56 - 1 only the low 56 bits remain.
    EXPECT_EQ(vq::formatObjectId(vq::ObjectType_Transfer, 2, (1ull << 56) + 7),
              "000000000000000220" "00000000000007");

    struct Row {
        vq::ObjectType type;
        u64 instance;
        u64 sequence;
    };
    // The sequences include zero, the field's top bit (1 << 55) and all 64 bits set, which must be
    // cut to 56.
    for (Row row : {Row{vq::ObjectType_Manifest, 0x0123456789abcdefull, 0},
                    Row{vq::ObjectType_Transfer, 0xfedcba9876543210ull, 123456789},
                    Row{vq::ObjectType_Destination, 0, ~0ull},
                    Row{vq::ObjectType_Connection, 1, 1ull << 55}}) {
        std::string id = vq::formatObjectId(row.type, row.instance, row.sequence);
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id, reference(row.instance, row.type, row.sequence));
        // An object id starts with the text of its server's id, so the owning server can be read
        // from the first 16 digits.
        EXPECT_EQ(id.substr(0, 16), vq::formatServerId(row.instance));
    }
}

TEST(ObjectId, TextCheckTakesOnlyTheWrittenForm) {
    EXPECT_TRUE(vq::isObjectIdText(vq::formatObjectId(vq::ObjectType_Transfer, ~0ull, 7)));
    EXPECT_TRUE(vq::isObjectIdText("0123456789abcdef0123456789abcdef"));
    // Strings rather than char pointers, because one row holds a NUL. Its explicit length of 32
    // keeps that byte, so the row has the right size and must be refused for its content. The
    // "../" row is 32 characters long for the same reason.
    const std::string refused[] = {
        "",
        "0123456789abcdef0123456789abcde",    // 31 digits
        "0123456789abcdef0123456789abcdef0",  // 33
        "0123456789ABCDEF0123456789abcdef",   // upper case
        "0123456789abcdef0123456789abcdeg",
        "../456789abcdef0123456789abcdef0",
        std::string("0123456789abcdef0123456789abcde\0", 32),
        " 123456789abcdef0123456789abcdef",
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(vq::isObjectIdText(text)) << text;
}

TEST(ServerUid, FormatAndParse) {
    // Values below 0x10 check that each byte keeps its leading zero: 0x0a must give "0a", and 12
    // bytes always give 24 digits.
    const u8 uid[12] = {0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xf0, 0xfe, 0xff};
    std::string text = vq::formatServerUid(uid);
    EXPECT_EQ(text, "00010a107f80abcdeff0feff");

    u8 back[12] = {};
    ASSERT_TRUE(vq::parseServerUid(text, back));
    EXPECT_EQ(0, memcmp(back, uid, 12));
    std::string upper = "00010A107F80ABCDEFF0FEFF";
    // Cleared so that the upper-case parse cannot pass on bytes left by the first one.
    memset(back, 0, sizeof back);
    ASSERT_TRUE(vq::parseServerUid(upper, back));
    EXPECT_EQ(0, memcmp(back, uid, 12));

    // Shared by all the refused texts below and checked once at the end: a failed parse must leave
    // the output alone.
    u8 untouched[12];
    memset(untouched, 0x55, sizeof untouched);
    EXPECT_FALSE(vq::parseServerUid(text.substr(0, 23), untouched));
    EXPECT_FALSE(vq::parseServerUid(text + "0", untouched));
    EXPECT_FALSE(vq::parseServerUid("", untouched));
    // Puts a bad digit at every position. The late ones matter most, since a parser that stored
    // bytes as it went would already have written up to 11 of them.
    for (size_t i = 0; i < text.size(); ++i) {
        std::string bad = text;
        bad[i] = 'g';
        EXPECT_FALSE(vq::parseServerUid(bad, untouched)) << i;
    }
    for (u8 b : untouched)
        EXPECT_EQ(b, 0x55);
    // The text is valid here, so the refusal comes from the null output alone.
    EXPECT_FALSE(vq::parseServerUid(text, nullptr));
}

TEST(RandomIds, InstanceIdsHaveBitZeroClearAndUidsDiffer) {
    std::set<u64> ids;
    for (int i = 0; i < 64; ++i) {
        u64 id = vq::makeInstanceId();
        // Checked on each of the 64 ids, because a single random id would have bit zero clear half
        // the time by chance.
        EXPECT_EQ(id & 1, 0u);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 64u);

    u8 a[12], b[12];
    vq::makeServerUid(a);
    vq::makeServerUid(b);
    EXPECT_NE(vq::formatServerUid(a), vq::formatServerUid(b));
}

// The rows bracket the group lengths: 6 to 9 characters in the outer groups and 4 to 6 in the
// middle. Lengths 5 and 10 outside, and 3 and 7 inside, are refused.
TEST(TokenStrings, DotAndDashForms) {
    struct Row {
        const char* text;
        bool dot;
        bool dash;
    };
    const Row rows[] = {
        {"ABCDEF.ABCD.ABCDEF", true, false},
        {"ABCDEFGHI.ABCDEF.ABCDEFGHI", true, false},
        {"ABCDEF-ABCD-ABCDEF", false, true},
        {"ABCDE.ABCD.ABCDEF", false, false},       // first group of 5
        {"ABCDEFGHIJ.ABCD.ABCDEF", false, false},  // first group of 10
        {"ABCDEF.ABC.ABCDEF", false, false},
        {"ABCDEF.ABCDEFG.ABCDEF", false, false},
        {"ABCDEF.ABCD.ABCDE", false, false},
        {"ABCDEF.ABCD.ABCDEFGHIJ", false, false},
        {"ABCDEF.ABCD.ABCDEF.X", false, false},    // a fourth group
        {"abcdef.abcd.abcdef", false, false},
        {"ABCDEF.ABCD-ABCDEF", false, false},      // mixed separators
        {"ABCDEF.ABCD.ABCDEF ", false, false},
        {"ABCDEF..ABCDEF", false, false},
        {"", false, false},
    };
    // Every text goes through both checks, so a form accepted by one is also shown to be refused
    // by the other.
    for (const Row& row : rows) {
        EXPECT_EQ(vq::isDotTokenString(row.text), row.dot) << row.text;
        EXPECT_EQ(vq::isDashTokenString(row.text), row.dash) << row.text;
    }
}

TEST(SharedTokenSessionId, JsonRoundTripAndNonObjects) {
    vq::SharedTokenSessionId id{"ABCDEF.ABCD.ABCDEF", "session-1"};
    w4::json::Writer writer;
    vq::formatSharedTokenSessionId(writer, id);

    w4::JsonReader reader(false);
    ASSERT_TRUE(reader.parse(writer.getString()));
    // Filled with stale text so that equality proves both fields were overwritten.
    vq::SharedTokenSessionId back{"stale", "stale"};
    vq::parseSharedTokenSessionId(reader.root(), &back);
    EXPECT_TRUE(back == id);
    EXPECT_FALSE(back == (vq::SharedTokenSessionId{id.token, "other"}));

    // All four texts are valid JSON, so parsing succeeds, but none supplies the fields. The output
    // must then be emptied rather than keep its old values, including for an object without
    // members.
    for (const char* text : {"[1, 2]", "\"token\"", "null", "{}"}) {
        w4::JsonReader other(false);
        ASSERT_TRUE(other.parse(text));
        vq::SharedTokenSessionId out{"stale", "stale"};
        vq::parseSharedTokenSessionId(other.root(), &out);
        EXPECT_TRUE(out == vq::SharedTokenSessionId{}) << text;
    }
}

TEST(SourceSession, Text) {
    vq::PacketSource source{vq::NetAddress(0x0A000001, 5000), 8886, 7};
    // The second field goes in the brackets and the third in the parentheses after the address;
    // 0x0A000001 reads as 10.0.0.1.
    EXPECT_EQ(vq::formatSourceSession(source), "[8886] 10.0.0.1:5000(7)");
    // A default address prints as <unknown> with no port behind it.
    EXPECT_EQ(vq::formatSourceSession(vq::PacketSource{}), "[0] <unknown>(0)");
}

} // namespace

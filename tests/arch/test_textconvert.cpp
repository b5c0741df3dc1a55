#include "arch/textconvert.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TextConvert, ValidTextRoundTrips) {
    const std::string texts[] = {
        "plain ascii",
        std::string("nul\0inside", 10),
        "\xc3\xa9t\xc3\xa9",              // é: two bytes
        "\xe2\x82\xac \xef\xbf\xbf",      // €, U+FFFF: three bytes
        "\xf0\x9f\x98\x80",               // U+1F600: a surrogate pair
        "\xf4\x8f\xbf\xbf",               // U+10FFFF, the last code point
    };
    for (const std::string& t : texts) {
        bool ok = false;
        const std::u16string wide = w4::utf8ToUtf16(t, &ok);
        EXPECT_TRUE(ok) << t;
        ok = false;
        EXPECT_EQ(t, w4::utf16ToUtf8(wide, &ok));
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(u"\U0001F600", w4::utf8ToUtf16("\xf0\x9f\x98\x80"));
    EXPECT_EQ((std::u16string{0xD83D, 0xDE00}), w4::utf8ToUtf16("\xf0\x9f\x98\x80"));
    EXPECT_EQ(u"\u00e9", w4::utf8ToUtf16("\xc3\xa9"));
}

TEST(TextConvert, EmptyInputIsOk) {
    bool ok = false;
    EXPECT_EQ(u"", w4::utf8ToUtf16("", 0, &ok));
    EXPECT_TRUE(ok);
    ok = false;
    EXPECT_EQ("", w4::utf16ToUtf8(u"", 0, &ok));
    EXPECT_TRUE(ok);
    // ok may be left out.
    EXPECT_EQ(u"a", w4::utf8ToUtf16("a"));
}

TEST(TextConvert, InvalidUtf8GivesEmptyAndNotOk) {
    const std::string invalid[] = {
        "\xc3\x28",          // second byte not a continuation
        "ab\x80",            // stray continuation byte
        "\xc3",              // cut two-byte sequence
        "\xe2\x82",          // cut three-byte sequence
        "\xc0\xaf",          // overlong '/'
        "\xe0\x80\xaf",      // overlong three-byte
        "\xf0\x80\x80\xaf",  // overlong four-byte
        "\xed\xa0\x80",      // encoded high surrogate
        "\xed\xbf\xbf",      // encoded low surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xf8\x88\x80\x80\x80",
        "\xff",
        "valid then \xfe",
    };
    for (const std::string& t : invalid) {
        bool ok = true;
        EXPECT_EQ(u"", w4::utf8ToUtf16(t, &ok)) << testing::PrintToString(t);
        EXPECT_FALSE(ok) << testing::PrintToString(t);
    }
}

TEST(TextConvert, UnpairedSurrogateGivesEmptyAndNotOk) {
    const std::u16string invalid[] = {
        std::u16string{0xD800},                 // lone high at the end
        std::u16string{u'a', 0xD800, u'b'},     // high not followed by low
        std::u16string{0xDC00, u'a'},           // lone low
        std::u16string{0xDE00, 0xD83D},         // pair in the wrong order
    };
    for (const std::u16string& t : invalid) {
        bool ok = true;
        EXPECT_EQ("", w4::utf16ToUtf8(t, &ok));
        EXPECT_FALSE(ok);
    }
}

} // namespace

/*
 * Checks the wording of system error texts, and the Base64 codec against fixed strings, random
 * bytes and malformed text. The codec tests follow one path: encode bytes, work out the size from
 * the text with base64DecodedSize, then decode into a buffer of that size. Decoding is strict
 * about lengths but lenient about characters, so isBase64Text is tested beside it as the check on
 * the text itself. The error tests share errno, which they set just before the calls that read it.
 */
#include "arch/base64.h"
#include "arch/errortext.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ErrorText, SystemErrorTextFormat) {
    EXPECT_EQ("(Error code 0xd) Permission denied", w4::systemErrorText(EACCES));
    EXPECT_EQ("(Error code 0x2) No such file or directory", w4::systemErrorText(ENOENT));
    // Lower-case hexadecimal without leading zeros.
    EXPECT_EQ("(Error code 0x6e) Connection timed out", w4::systemErrorText(ETIMEDOUT));
    // Codes the system has no text for.
    EXPECT_EQ("(Error code 0x5aa) Unknown error", w4::systemErrorText(1450));
    // A negative code is printed as its unsigned 32-bit pattern, hence eight digits and no minus
    // sign.
    EXPECT_EQ("(Error code 0xffffffff) Unknown error", w4::systemErrorText(-1));
}

TEST(ErrorText, ZeroTakesCurrentErrnoAndKeepsIt) {
    // An argument of 0 stands for the current errno: EPIPE is 32 on Linux, shown as 0x20.
    errno = EPIPE;
    EXPECT_EQ("(Error code 0x20) Broken pipe", w4::systemErrorText(0));
    EXPECT_EQ(EPIPE, errno);
    errno = EEXIST;
    EXPECT_EQ("(Error code 0x11) File exists", w4::errnoText());
    EXPECT_EQ(EEXIST, errno);
    // With errno 0 too, the result is the unknown text and not the C library's wording for
    // success.
    errno = 0;
    EXPECT_EQ("(Error code 0x0) Unknown error", w4::systemErrorText());
}

TEST(Base64, KnownVectorsAndPadding) {
    // RFC 4648 test vectors.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"}, {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [raw, text] : vectors) {
        // The old content shows that the encoder replaces the string instead of appending, also
        // for empty input.
        std::string out = "stale";
        w4::base64Encode(raw.data(), raw.size(), &out);
        EXPECT_EQ(text, out);
        EXPECT_EQ(raw.size(), w4::base64DecodedSize(text));
        std::string back(raw.size(), '?');
        EXPECT_TRUE(w4::base64Decode(text, back.data(), back.size())) << text;
        EXPECT_EQ(raw, back);
    }
}

TEST(Base64, RandomRoundTrips) {
    std::mt19937 rng(12345);
    // Lengths 0 to 199 cover all remainders modulo 3, and so the texts with no, one and two '='.
    for (size_t n = 0; n < 200; ++n) {
        std::vector<u8> raw(n);
        for (u8& b : raw)
            b = static_cast<u8>(rng());
        const std::string text = w4::base64Encode(raw.data(), raw.size());
        // Each started group of three bytes becomes four characters: n = 4 gives (4 + 2) / 3 * 4 =
        // 8.
        ASSERT_EQ((n + 2) / 3 * 4, text.size());
        EXPECT_EQ(n > 0, w4::isBase64Text(text));
        ASSERT_EQ(n, w4::base64DecodedSize(text));
        // The extra byte is a guard behind the n bytes the decoder may write.
        std::vector<u8> back(n + 1, 0xAA);
        ASSERT_TRUE(w4::base64Decode(text.data(), text.size(), back.data(), n));
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), back.begin()));
        EXPECT_EQ(0xAA, back[n]) << "wrote past the decoded size";
    }
}

TEST(Base64, DecodeNeedsExactSizeAndWritesNothingOnMismatch) {
    u8 buf[8];
    std::memset(buf, 0x55, sizeof(buf));
    EXPECT_FALSE(w4::base64Decode("Zm9v", buf, 4));
    EXPECT_FALSE(w4::base64Decode("Zm9v", buf, 2));
    EXPECT_FALSE(w4::base64Decode("Zg==", buf, 2));
    for (u8 b : buf)
        EXPECT_EQ(0x55, b);
    EXPECT_TRUE(w4::base64Decode("Zm9v", buf, 3));

    // Length not a multiple of 4.
    EXPECT_FALSE(w4::base64Decode("Zm9", buf, 2));
    // Three bytes would fit the one complete group, so it is the stray fifth character that gets
    // this refused.
    EXPECT_FALSE(w4::base64Decode("Zm9vY", buf, 3));
    // Empty text: zero bytes only.
    EXPECT_TRUE(w4::base64Decode("", nullptr, 0));
    EXPECT_FALSE(w4::base64Decode("", buf, 1));
}

TEST(Base64, DecodeIsLenientOutsideTheAlphabet) {
    // Characters outside the alphabet (also bytes above 0x7f) count as 0: callers that take
    // outside text check it first.
    u8 buf[3];
    ASSERT_TRUE(w4::base64Decode("A*A\xff", buf, 3));
    EXPECT_EQ(0, buf[0] | buf[1] | buf[2]);
    EXPECT_FALSE(w4::isBase64Text("A*A\xff"));
    // '=' away from the end counts as 0 too.
    ASSERT_TRUE(w4::base64Decode("=m9v", buf, 3));
    // '=' counts as 0 and 'm' is 38, so the first byte is (0 << 2) | (38 >> 4) = 2.
    EXPECT_EQ(0x02, buf[0]);
}

TEST(Base64, TextCheckAndDecodedSize) {
    // The size follows from the length and the trailing '=' alone, whatever the other characters
    // are: "Zm9v Zg=" has two groups and one '=', so 2 * 3 - 1 = 5. At most two '=' are taken off,
    // which leaves 1 for "====".
    struct Case {
        const char* text;
        bool isBase64;
        u64 size;
    } cases[] = {
        {"", false, 0},        {"Zm9", false, 0},      {"Zm9v", true, 3},     {"Zg==", true, 1},
        {"Zm8=", true, 2},     {"=Zm9", true, 3},      {"Zm9v Zg=", false, 5}, {"Zm9-", false, 3},
        {"Zm9vYg", false, 3},  {"ab+/", true, 3},      {"====", true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.isBase64, w4::isBase64Text(c.text)) << c.text;
        EXPECT_EQ(c.size, w4::base64DecodedSize(c.text)) << c.text;
    }
}

} // namespace

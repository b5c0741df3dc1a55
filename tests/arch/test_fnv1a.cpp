#include <gtest/gtest.h>

#include "arch/fnv1a.h"

namespace {

// The sign extension is what stored keys depend on: above 0x7f the value departs from the
// textbook FNV-1a, which the second table checks against an independent computation.
TEST(Fnv1a64, KnownValuesAndSignExtendedHighBytes) {
    static_assert(w4::fnv1a64("") == 0xcbf29ce484222325ull);
    EXPECT_EQ(w4::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(w4::fnv1a64("foobar"), 0x85944171f73967e8ull);
    EXPECT_EQ(w4::fnv1a64("bar", w4::fnv1a64("foo")), w4::fnv1a64("foobar"));

    // "\xc3\xa9": textbook FNV-1a xors 0xc3, this one 0xffffffffffffffc3.
    u64 expected = 0xcbf29ce484222325ull;
    for (u64 b : {0xffffffffffffffc3ull, 0xffffffffffffffa9ull}) {
        expected ^= b;
        expected *= 0x100000001b3ull;
    }
    EXPECT_EQ(w4::fnv1a64("\xc3\xa9"), expected);
    u64 textbook = 0xcbf29ce484222325ull;
    for (u64 b : {0xc3ull, 0xa9ull}) {
        textbook ^= b;
        textbook *= 0x100000001b3ull;
    }
    EXPECT_NE(w4::fnv1a64("\xc3\xa9"), textbook);
}

} // namespace

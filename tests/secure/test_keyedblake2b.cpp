// Keyed BLAKE2b through the library context: tags against Python's hashlib for the parameter
// shapes the parameter block allows, and the refusals.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/secure/keyedblake2b.h"
#include "support/testsupport.h"

namespace {

using Bytes = std::vector<u8>;
using qvtest::hex;

Bytes pattern(size_t n, u8 seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<u8>(seed + i * 31);
    return b;
}

// Each row: key, salt and personalization lengths, tag size, and the two runs' lengths. The
// runs' boundary lands inside, on and beyond a 128-byte block.
struct Shape {
    size_t key, salt, person, tag, first, second;
};
const Shape kShapes[] = {
    {32, 16, 15, 12, 6, 1182},  // the data packet's form
    {1, 0, 0, 1, 0, 0},         // smallest key and tag, empty message
    {64, 16, 16, 64, 128, 128}, // largest of each
    {32, 3, 7, 12, 127, 1},     // short salt and personalization are zero-padded
    {17, 16, 0, 33, 129, 0},
};

TEST(KeyedBlake2b, TagsMatchHashlibForEveryParameterShape) {
    std::map<std::string, std::string> in;
    std::vector<Bytes> tags;
    for (size_t i = 0; i < std::size(kShapes); ++i) {
        const Shape& s = kShapes[i];
        const Bytes key = pattern(s.key, 1), salt = pattern(s.salt, 2),
                    person = pattern(s.person, 3), a = pattern(s.first, 4),
                    b = pattern(s.second, 5);
        vq::KeyedBlake2b mac;
        ASSERT_TRUE(mac.setKey(key.data(), key.size(), salt.data(), salt.size(), person.data(),
                               person.size(), s.tag))
            << i;
        Bytes tag(s.tag);
        // Twice: the second tag starts again from the key, not from the first message.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(mac.tag(tag.data(), {{a.data(), a.size()}, {b.data(), b.size()}})) << i;
            tags.push_back(tag);
        }
        EXPECT_EQ(tags[2 * i], tags[2 * i + 1]) << i;
        const std::string n = std::to_string(i);
        in["key" + n] = hex(key);
        in["salt" + n] = hex(salt);
        in["person" + n] = hex(person);
        in["msg" + n] = hex(a) + hex(b);
        in["size" + n] = hex(Bytes{static_cast<u8>(s.tag)});
    }
    auto r = qvtest::runPythonOnHexLines("", R"PY(
i = 0
while ('key%d' % i) in I:
    n = str(i)
    h = hashlib.blake2b(I['msg' + n], digest_size=I['size' + n][0], key=I['key' + n],
                        salt=I['salt' + n], person=I['person' + n])
    out('tag' + n, h.digest())
    i += 1
)PY",
                                         in);
    for (size_t i = 0; i < std::size(kShapes); ++i)
        EXPECT_EQ(hex(tags[2 * i]), r["tag" + std::to_string(i)]) << i;
}

TEST(KeyedBlake2b, RefusesBadParametersAndWorksOnlyWhileKeyed) {
    const Bytes big = pattern(65, 9);
    struct Case {
        size_t key, salt, person, tag;
    } refused[] = {{0, 0, 0, 12}, {65, 0, 0, 12}, {32, 17, 0, 12},
                   {32, 0, 17, 12}, {32, 0, 0, 0}, {32, 0, 0, 65}};
    u8 tag[64];
    for (const Case& c : refused) {
        vq::KeyedBlake2b mac;
        EXPECT_FALSE(mac.setKey(big.data(), c.key, big.data(), c.salt, big.data(), c.person,
                                c.tag))
            << c.key << "/" << c.salt << "/" << c.person << "/" << c.tag;
        EXPECT_FALSE(mac.isKeyed());
        EXPECT_FALSE(mac.tag(tag, {{big.data(), 10}}));
    }

    vq::KeyedBlake2b mac;
    EXPECT_FALSE(mac.tag(tag, {{big.data(), 10}}));
    ASSERT_TRUE(mac.setKey(big.data(), 32, nullptr, 0, nullptr, 0, 12));
    ASSERT_TRUE(mac.tag(tag, {{big.data(), 10}}));
    // A failed re-key leaves no key behind, not the old one.
    EXPECT_FALSE(mac.setKey(big.data(), 65, nullptr, 0, nullptr, 0, 12));
    EXPECT_FALSE(mac.tag(tag, {{big.data(), 10}}));
    ASSERT_TRUE(mac.setKey(big.data(), 32, nullptr, 0, nullptr, 0, 12));
    mac.clear();
    EXPECT_FALSE(mac.isKeyed());
    EXPECT_FALSE(mac.tag(tag, {{big.data(), 10}}));
}

} // namespace

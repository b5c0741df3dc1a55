// The expected peer key bound to a connection: compared once per connection, never carried
// over to a later connection (even one built at the same address).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/secure/expectedpeerkey.h"
#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"

namespace {

using vq::ExpectedPeerKey;
using vq::SecureConnection;
using vq::SecurePeerKeyRef;

struct Point {
    u8 bytes[vq::kPublicPointSize];
    std::string text;
    explicit Point(u8 fill) {
        bytes[0] = 4;
        for (size_t i = 1; i < sizeof(bytes); ++i)
            bytes[i] = static_cast<u8>(fill + i);
        vq::publicKeyText(bytes, text);
    }
};

std::unique_ptr<SecureConnection> connectionTo(const Point& peer) {
    return std::make_unique<SecureConnection>(vq::kSecureRoleClient, 1, peer.bytes, 2, 31);
}

SecurePeerKeyRef reportOf(const SecureConnection& c) {
    return SecurePeerKeyRef{c.serial(), &c.peerKeyText()};
}

TEST(ExpectedPeerKey, ComparesOncePerConnectionAndNeverTrustsTheNextOne) {
    const Point a(1), b(2);
    ExpectedPeerKey key(a.text);

    auto first = connectionTo(a);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(key.matches(*first));
        EXPECT_TRUE(key.matches(reportOf(*first)));
    }
    EXPECT_EQ(key.comparisons(), 1u);
    const u64 firstSerial = first->serial();
    first.reset();

    // The allocator may well hand the next connection the same address.
    auto second = connectionTo(b);
    EXPECT_NE(second->serial(), firstSerial);
    EXPECT_NE(second->serial(), 0u);
    EXPECT_FALSE(key.matches(*second));
    EXPECT_FALSE(key.matches(reportOf(*second)));
    EXPECT_EQ(key.comparisons(), 2u);

    // A new expectation is compared afresh.
    key.set(b.text);
    EXPECT_TRUE(key.matches(*second));
    EXPECT_EQ(key.comparisons(), 3u);
    auto third = connectionTo(a);
    EXPECT_FALSE(key.matches(reportOf(*third)));
    EXPECT_TRUE(key.matches(*second));
    EXPECT_EQ(key.comparisons(), 5u);
}

TEST(ExpectedPeerKey, EmptyExpectsNothingAndAReportWithoutConnectionMatchesOnlyThat) {
    const Point a(1);
    auto c = connectionTo(a);
    ExpectedPeerKey none;
    EXPECT_TRUE(none.matches(*c));
    EXPECT_TRUE(none.matches(SecurePeerKeyRef{}));
    EXPECT_EQ(none.comparisons(), 0u);

    ExpectedPeerKey key(a.text);
    EXPECT_FALSE(key.matches(SecurePeerKeyRef{}));
    key.set("");
    EXPECT_TRUE(key.matches(SecurePeerKeyRef{}));
}

} // namespace

// vq::NetAddress forms, comparisons and ordering, and lookupHost against the local resolver.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/netaddress.h"

namespace {

using vq::NetAddress;

// Packs four octets into one host-order number, the first octet highest: ip(10, 0, 0, 1) is
// 0x0A000001, the 167772161 seen in the JSON cases. The octets are not masked, so each must lie in
// 0..255 or it spills into its neighbour.
constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// The manipulator has to be streamed ahead of the address, so that the pair comes out on one line
// and can be compared with literals such as "[0, 0]".
std::string jsonOf(const NetAddress& address) {
    w4::json::Writer writer;
    writer << w4::json::SingleLineArrays << address;
    return writer.getString();
}

// The result starts as a copy of preset, which lets a caller tell a reset output from one left
// alone. A text that does not parse is reported as a non-fatal failure, and the conversion still
// runs on whatever root the reader has.
NetAddress readJson(const std::string& text, const NetAddress& preset = NetAddress()) {
    w4::JsonReader reader(false);
    EXPECT_TRUE(reader.parse(text)) << text;
    NetAddress out = preset;
    NetAddress::fromJson(reader.root(), &out);
    return out;
}

TEST(NetAddress, TextAndJsonForms) {
    struct Case {
        NetAddress address;
        bool valid;
        const char* ip;
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {NetAddress(), false, "<unknown>", "<unknown>", "[null, null]"},
        {NetAddress(ip(10, 0, 0, 1), 8886), true, "10.0.0.1", "10.0.0.1:8886", "[167772161, 8886]"},
        {NetAddress(ip(127, 0, 0, 1), 0), true, "127.0.0.1", "127.0.0.1:0", "[2130706433, 0]"},
        {NetAddress(0, 0), true, "0.0.0.0", "0.0.0.0:0", "[0, 0]"},
        {NetAddress(0xffffffffu, 65535), true, "255.255.255.255", "255.255.255.255:65535",
         "[4294967295, 65535]"},
        // Already in network order: stored as given.
        {NetAddress(htonl(ip(192, 168, 1, 2)), htons(443), true), true, "192.168.1.2",
         "192.168.1.2:443", "[3232235778, 443]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.valid, c.address.isValid());
        EXPECT_EQ(c.ip, c.address.ipString());
        EXPECT_EQ(c.text, c.address.toString());
        EXPECT_EQ(c.json, jsonOf(c.address));
        // Whatever is written reads back as the same address (or unset again).
        const NetAddress back = readJson(jsonOf(c.address));
        EXPECT_EQ(c.valid, back.isValid());
        // An unset address is unequal even to itself, so for that row the validity check above is
        // the whole comparison.
        if (c.valid) {
            EXPECT_TRUE(back == c.address);
        }
    }
}

// Length tells set from unset: an unset address has length 0 although its family already reads
// AF_INET, and a set one has the 16 bytes of a sockaddr_in.
TEST(NetAddress, RecordLayoutIsTheSystemOne) {
    const NetAddress unset;
    EXPECT_EQ(0u, unset.length());
    EXPECT_EQ(AF_INET, unset.sockAddrIn().sin_family);

    const NetAddress a(ip(10, 0, 0, 1), 8886);
    EXPECT_EQ(16u, a.length());
    // The record keeps port and address in network order, while ipv4() and port() give them back
    // in host order.
    EXPECT_EQ(htons(8886), a.sockAddrIn().sin_port);
    EXPECT_EQ(htonl(ip(10, 0, 0, 1)), a.sockAddrIn().sin_addr.s_addr);
    EXPECT_EQ(ip(10, 0, 0, 1), a.ipv4());
    EXPECT_EQ(8886, a.port());

    // A record of another family or size is no address.
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    // Starts from a valid address, so the check below shows that assign() clears the old one on a
    // record it does not accept, rather than leaving it in place.
    NetAddress b = a;
    b.assign(reinterpret_cast<const sockaddr*>(&six), sizeof(six));
    EXPECT_FALSE(b.isValid());
}

TEST(NetAddress, ReadsJsonShapes) {
    const NetAddress preset(ip(1, 2, 3, 4), 5);
    struct Case {
        const char* json;
        const char* expected; // toString of the result
    };
    // Numbers out of range wrap instead of failing: 70000 - 65536 gives port 4464, -1 becomes
    // 0xffffffff, and 4294967296 is 2^32, whose low 32 bits are 0. A wrong shape, such as a
    // missing, extra, null or nested element, gives an unset address.
    const Case cases[] = {
        {"[167772161, 8886]", "10.0.0.1:8886"},
        {"[167772161, 70000]", "10.0.0.1:4464"}, // low 16 bits of the port
        {"[-1, 1]", "255.255.255.255:1"},        // an Integer is taken as u32
        {"[4294967296, 1]", "0.0.0.0:1"},        // low 32 bits
        {"[null, null]", "<unknown>"},
        {"[null, 5]", "<unknown>"},
        {"[5, null]", "<unknown>"},
        {"[1]", "<unknown>"},
        {"[1, 2, 3]", "<unknown>"},
        {"[]", "<unknown>"},
        {"[[1], 2]", "<unknown>"},
        {"[1, {}]", "<unknown>"},
        {"{\"a\": 1, \"b\": 2}", "<unknown>"},
        {"167772161", "<unknown>"},
        {"\"10.0.0.1:8886\"", "<unknown>"},
        {"null", "<unknown>"},
        // Scalars that are no integers make no address (and are reported as failed checks).
        {"[\"10.0.0.1\", 8886]", "<unknown>"},
        {"[167772161, \"8886\"]", "<unknown>"},
        {"[true, 1]", "<unknown>"},
        {"[1.0, 2]", "<unknown>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The output is reset first, so a failed read never keeps the old address.
        EXPECT_EQ(c.expected, readJson(c.json, preset).toString());
    }
}

TEST(NetAddress, TypedAccessReadsAddresses) {
    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse(R"({"a": [167772161, 8886], "list": [[2130706433, 1], [null, null]]})"));
    NetAddress a;
    EXPECT_TRUE(reader.root().get("a", a));
    EXPECT_EQ("10.0.0.1:8886", a.toString());
    std::vector<NetAddress> list;
    // A pair of nulls is still a list element: the read succeeds with two entries, and the second
    // one is simply unset.
    EXPECT_TRUE(reader.root().get("list", list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("127.0.0.1:1", list[0].toString());
    EXPECT_FALSE(list[1].isValid());
    // Starts as a copy of a to show that a missing key returns false and leaves the output as it
    // was, unlike NetAddress::fromJson, which resets it.
    NetAddress absent = a;
    EXPECT_FALSE(reader.root().get("absent", absent));
    EXPECT_TRUE(absent == a);
}

TEST(NetAddress, EqualityAndLoopback) {
    const NetAddress unset;
    EXPECT_FALSE(unset == unset); // an invalid address equals nothing, not even itself
    EXPECT_FALSE(unset == NetAddress());
    EXPECT_TRUE(unset != unset);
    EXPECT_TRUE(NetAddress(ip(10, 0, 0, 1), 1) == NetAddress(ip(10, 0, 0, 1), 1));
    EXPECT_FALSE(NetAddress(ip(10, 0, 0, 1), 1) == NetAddress(ip(10, 0, 0, 1), 2));
    EXPECT_FALSE(NetAddress(ip(10, 0, 0, 1), 1) == NetAddress(ip(10, 0, 0, 2), 1));

    struct Case {
        NetAddress address;
        bool loopback;
    };
    const Case cases[] = {
        {NetAddress(ip(127, 0, 0, 1), 0), true},
        {NetAddress(ip(127, 0, 0, 1), 8886), true},
        {NetAddress(ip(127, 0, 0, 2), 8886), false},
        {NetAddress(ip(127, 1, 0, 1), 1), false},
        {NetAddress(ip(10, 0, 0, 1), 1), false},
        {NetAddress(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.loopback, c.address.isLoopback()) << c.address.toString();
}

TEST(NetAddress, OrdersByNumberThenPort) {
    // Listed in the expected order; byte-wise or text order would differ for each pair.
    const std::vector<NetAddress> ordered = {
        NetAddress(ip(0, 0, 0, 0), 0),          NetAddress(ip(9, 255, 255, 255), 9999),
        NetAddress(ip(10, 0, 0, 1), 1),         NetAddress(ip(10, 0, 0, 1), 256),
        NetAddress(ip(10, 0, 0, 1), 8886),      NetAddress(ip(10, 0, 1, 0), 1),
        NetAddress(ip(100, 0, 0, 0), 1),        NetAddress(ip(255, 255, 255, 255), 65535),
    };
    // Runs over every ordered pair, including i == j, so it also proves that no address sorts
    // before itself and that the reverse of each true comparison is false. Ports 1 and 256 catch a
    // comparison of stored bytes: read as little-endian numbers, their network-order forms are 256
    // and 1.
    for (size_t i = 0; i < ordered.size(); ++i) {
        for (size_t j = 0; j < ordered.size(); ++j) {
            EXPECT_EQ(i < j, ordered[i] < ordered[j])
                << ordered[i].toString() << " < " << ordered[j].toString();
        }
    }
    // Fully reversed input, so the sort cannot pass by leaving the elements where they are.
    std::vector<NetAddress> shuffled(ordered.rbegin(), ordered.rend());
    std::sort(shuffled.begin(), shuffled.end());
    for (size_t i = 0; i < ordered.size(); ++i)
        EXPECT_TRUE(shuffled[i] == ordered[i]) << i;

    // Invalid addresses are one key among themselves and sort before every valid one, so
    // they fall together without ever matching a real peer's entry.
    const NetAddress unset;
    EXPECT_FALSE(unset < unset);
    EXPECT_TRUE(unset < ordered[0]);
    EXPECT_FALSE(ordered[0] < unset);
    // Neither of two unset addresses sorts before the other, so the map takes them for one key:
    // the second write replaces 1 by 2, and three entries remain out of four writes.
    std::map<NetAddress, int> table;
    table[ordered[2]] = 3;
    table[NetAddress()] = 1;
    table[NetAddress()] = 2;
    table[ordered[5]] = 4;
    // The size has to be checked before the lookups below, because operator[] would insert any key
    // it did not find.
    EXPECT_EQ(3u, table.size());
    EXPECT_EQ(2, table[NetAddress()]);
    EXPECT_EQ(3, table[ordered[2]]);
    EXPECT_EQ(4, table[ordered[5]]);
    EXPECT_FALSE(table.begin()->first.isValid());
}

// Equal addresses must hash alike, but different ones may collide. Difference is therefore checked
// on rawBits() and not on the hash.
TEST(NetAddress, HashUsesFamilyPortAndAddress) {
    std::hash<NetAddress> hash;
    EXPECT_EQ(hash(NetAddress(ip(10, 0, 0, 1), 1)), hash(NetAddress(ip(10, 0, 0, 1), 1)));
    EXPECT_NE(NetAddress(ip(10, 0, 0, 1), 1).rawBits(), NetAddress(ip(10, 0, 0, 1), 2).rawBits());
    EXPECT_NE(NetAddress(ip(10, 0, 0, 1), 1).rawBits(), NetAddress(ip(10, 0, 0, 2), 1).rawBits());
}

TEST(LookupHost, ResolvesIPv4) {
    struct Case {
        const char* host;
        u32 mode;
        const char* expected;
    };
    // The localhost rows depend on the machine's resolver mapping that name to 127.0.0.1.
    const Case cases[] = {
        {"127.0.0.1", vq::LookupMode_Stream, "127.0.0.1:8886"},
        {"10.1.2.3", vq::LookupMode_Datagram, "10.1.2.3:8886"},
        {"localhost", vq::LookupMode_Stream, "127.0.0.1:8886"},
        {"  localhost \t", vq::LookupMode_Datagram, "127.0.0.1:8886"}, // blanks are trimmed
        {"\n127.0.0.1 ", 7, "127.0.0.1:8886"}, // any mode but 1 is datagram
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        NetAddress out;
        std::string error = "untouched";
        // Stops the test on failure, since the output would hold no result to compare. The preset
        // error text is printed only then.
        ASSERT_TRUE(vq::lookupHost(c.host, 8886, &out, &error, c.mode)) << error;
        EXPECT_EQ(c.expected, out.toString());
        EXPECT_EQ(16u, out.length());
        // Both outputs are optional.
        EXPECT_TRUE(vq::lookupHost(c.host, 8886, nullptr, nullptr, c.mode));
    }
}

TEST(LookupHost, FailureQuotesTheHostAsPassed) {
    // IPv6-only names never give an IPv6 result; a NUL cannot cut a name short.
    const std::string hosts[] = {"::1", "  ::1  ", "", std::string("127.0.0.1\0evil", 14)};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        // A valid starting value makes it visible if a failed lookup clears or overwrites the
        // output.
        const NetAddress preset(ip(1, 2, 3, 4), 5);
        NetAddress out = preset;
        std::string error;
        EXPECT_FALSE(vq::lookupHost(host, 80, &out, &error, vq::LookupMode_Stream));
        EXPECT_TRUE(out == preset) << "the output is left untouched on failure";
        // The host stands in the message with its blanks, although the lookup itself trims them.
        // Just the part before the error code is compared, as the code and text come from the
        // resolver.
        const std::string prefix = "Failed to lookup host " + host + ": (Error code 0x";
        EXPECT_EQ(prefix, error.substr(0, prefix.size())) << error;
        EXPECT_GT(error.size(), prefix.size() + 3) << "the resolver's own text follows";
        EXPECT_FALSE(vq::lookupHost(host, 80, nullptr, nullptr, vq::LookupMode_Stream));
    }
}

} // namespace

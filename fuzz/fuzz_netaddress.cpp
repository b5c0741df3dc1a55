// vq::NetAddress in its JSON form [IPv4 as a number, port], as the destinations file and API
// requests bring it: JSON text through w4::JsonReader (throw flag off and on), then every node
// of the tree through NetAddress::fromJson and the typed access (get<NetAddress>, vectors,
// sets and maps of addresses).
//
// Input: JSON text.
//
// Invariants: every node reads as the address a plain reading of the rule gives (a sequence of
// exactly two integer scalars; a null makes no address; the low 32 and 16 bits), and a scalar
// that is no integer is reported as the one failed check the rule names, once per element;
// a read address writes back as JSON that reads as the same address; an invalid address
// equals nothing and sorts before every valid one.
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/netaddress.h"
#include "fuzz/fuzzsupport.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr const char* kTypeMismatch = "Json::asUInt(): Value type mismatch.";

struct Expected {
    bool valid = false;
    u32 ipv4 = 0;
    u16 port = 0;
    u32 failedChecks = 0;
};

bool isInteger(const w4::JsonNode& n) {
    return n.scalarTag() == w4::JsonNode::Integer || n.scalarTag() == w4::JsonNode::UnsignedInteger;
}

Expected expectedOf(const w4::JsonNode& node) {
    Expected e;
    if (!node.isSequence() || node.items().size() != 2)
        return e;
    const w4::JsonNode& a = *node.items()[0];
    const w4::JsonNode& p = *node.items()[1];
    if (!a.isScalar() || !p.isScalar() || a.isNull() || p.isNull())
        return e;
    e.failedChecks = (isInteger(a) ? 0 : 1) + (isInteger(p) ? 0 : 1);
    if (e.failedChecks != 0)
        return e;
    e.valid = true;
    e.ipv4 = static_cast<u32>(a.rawValue());
    e.port = static_cast<u16>(p.rawValue());
    return e;
}

std::string textOf(u32 ipv4, u16 port) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ipv4 >> 24, (ipv4 >> 16) & 255,
                  (ipv4 >> 8) & 255, ipv4 & 255, port);
    return text;
}

void checkAddress(const vq::NetAddress& address, const Expected& e) {
    QV_FUZZ_CHECK(address.isValid() == e.valid);
    QV_FUZZ_CHECK(!(address < address));
    if (!e.valid) {
        QV_FUZZ_CHECK(!(address == address));
        QV_FUZZ_CHECK(address.toString() == "<unknown>");
        QV_FUZZ_CHECK(address < vq::NetAddress(0, 0));
        return;
    }
    QV_FUZZ_CHECK(address == address);
    QV_FUZZ_CHECK(address.ipv4() == e.ipv4 && address.port() == e.port);
    QV_FUZZ_CHECK(address.toString() == textOf(e.ipv4, e.port));
    QV_FUZZ_CHECK(!(address < vq::NetAddress()));

    // Written and read again, the address comes back as it was.
    w4::json::Writer writer;
    writer << address;
    w4::JsonReader reader(false);
    QV_FUZZ_CHECK(reader.parse(std::string(writer.getString(), writer.getSize()), 0));
    vq::NetAddress back;
    vq::NetAddress::fromJson(reader.root(), &back);
    QV_FUZZ_CHECK(back == address);
}

// fromJson with the failed checks it reports counted.
vq::NetAddress readCounted(const w4::JsonNode& node, u32* failedChecks) {
    const u32 before = qvfuzz::toleratedCheck().count;
    vq::NetAddress out(0x01020304u, 5);
    vq::NetAddress::fromJson(node, &out);
    *failedChecks = qvfuzz::toleratedCheck().count - before;
    return out;
}

template <class F>
void guarded(const w4::JsonNode& node, F&& access) {
    if (!node.throwOnError()) {
        access();
        return;
    }
    try {
        access();
    } catch (const w4::JsonRuntimeError&) {
    } catch (const w4::JsonOutOfBoundsError&) {
    }
}

// The containers of the typed access hold what fromJson gives for each element.
void checkContainers(const w4::JsonNode& parent, const std::string& key,
                     const w4::JsonNode& node) {
    vq::NetAddress single;
    guarded(parent, [&] { parent.get(key, single); });
    QV_FUZZ_CHECK(single.isValid() == expectedOf(node).valid);

    std::vector<vq::NetAddress> list;
    bool listRead = false;
    guarded(parent, [&] {
        parent.get(key, list);
        listRead = true;
    });
    if (listRead && node.isSequence()) {
        QV_FUZZ_CHECK(list.size() == node.items().size());
        std::set<vq::NetAddress> distinct;
        for (size_t i = 0; i < list.size(); ++i) {
            checkAddress(list[i], expectedOf(*node.items()[i]));
            distinct.insert(list[i]);
        }
        // All invalid addresses are one key of an ordered set; valid ones keep their own.
        std::set<vq::NetAddress> read;
        guarded(parent, [&] { parent.get(key, read); });
        QV_FUZZ_CHECK(read.size() == distinct.size());
        for (auto a = distinct.begin(); a != distinct.end(); ++a) {
            auto b = a;
            for (++b; b != distinct.end(); ++b)
                QV_FUZZ_CHECK(*a < *b && !(*b < *a));
        }
    }

    std::map<std::string, vq::NetAddress> byName;
    bool mapRead = false;
    guarded(parent, [&] {
        parent.get(key, byName);
        mapRead = true;
    });
    if (mapRead && node.isMapping()) {
        QV_FUZZ_CHECK(byName.size() == node.keys().size());
        for (const auto& [name, child] : node.keys())
            checkAddress(byName.at(name), expectedOf(*child));
    }
}

void walk(const w4::JsonNode& node, size_t& budget) {
    if (budget == 0)
        return;
    --budget;
    const Expected e = expectedOf(node);
    u32 failedChecks = 0;
    const vq::NetAddress address = readCounted(node, &failedChecks);
    QV_FUZZ_CHECK(failedChecks == e.failedChecks);
    checkAddress(address, e);
    if (node.isMapping()) {
        for (const auto& [key, child] : node.keys()) {
            checkContainers(node, key, *child);
            walk(*child, budget);
        }
    } else if (node.isSequence()) {
        for (const w4::JsonNode* item : node.items())
            walk(*item, budget);
    }
}

void run(const std::string& text, bool throwOnError) {
    w4::JsonReader reader(throwOnError);
    try {
        // A root completed before a syntax error stays, so what counts is the root below.
        (void)reader.parse(text, 1);
    } catch (const std::runtime_error&) {
        QV_FUZZ_CHECK(throwOnError);
        return;
    }
    if (reader.rootPointer() == nullptr)
        return;
    size_t budget = 1000;
    walk(reader.root(), budget);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    qvfuzz::toleratedCheck().text = kTypeMismatch;
    if (size > kMaxInput)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    run(text, false);
    run(text, true);
    return 0;
}

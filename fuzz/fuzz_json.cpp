// JSON text as API requests, state files and manifests bring it, through w4::JsonReader with
// the throw flag off and on, then through the typed access and back out through the writer.
//
// Invariants: without the flag nothing throws; with it only std::runtime_error family leaves
// parse(); a tree the reader built writes out as JSON the reader takes again, with the same
// shape; a copy of a tree writes the same text as the tree itself.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/winsid.h"
#include "fuzz/fuzzsupport.h"

namespace {

std::string writeTree(const w4::JsonNode& node) {
    w4::json::Writer writer;
    writer << node;
    return std::string(writer.getString(), writer.getSize());
}

// Kinds, keys, item counts and texts agree; numbers may change their tag in a round trip
// (-0 comes back as 0), so only their kind is compared.
bool sameShape(const w4::JsonNode& a, const w4::JsonNode& b) {
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case w4::JsonNode::Mapping: {
        if (a.keys().size() != b.keys().size())
            return false;
        auto ib = b.keys().begin();
        for (const auto& [key, child] : a.keys()) {
            if (key != ib->first || !sameShape(*child, *ib->second))
                return false;
            ++ib;
        }
        return true;
    }
    case w4::JsonNode::Sequence:
        if (a.items().size() != b.items().size())
            return false;
        for (size_t i = 0; i < a.items().size(); ++i)
            if (!sameShape(*a.items()[i], *b.items()[i]))
                return false;
        return true;
    case w4::JsonNode::ScalarValue: {
        auto numeric = [](u32 tag) {
            return tag == w4::JsonNode::Integer || tag == w4::JsonNode::UnsignedInteger ||
                   tag == w4::JsonNode::Double;
        };
        if (numeric(a.scalarTag()))
            return numeric(b.scalarTag());
        if (a.scalarTag() != b.scalarTag())
            return false;
        return a.scalarTag() != w4::JsonNode::String || a.string() == b.string();
    }
    default:
        return true;
    }
}

// Runs typed access the way its callers do: a throwing tree's errors are caught, while on other
// trees nothing may throw.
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

// The conversions request handlers apply to whatever a client sends under a key.
void readTyped(const w4::JsonNode& node, const std::string& key) {
    bool b = false;
    u16 v16 = 0;
    i32 i = 0;
    u32 v32 = 0;
    u64 v64 = 0;
    float f = 0;
    double d = 0;
    std::string s;
    std::vector<u64> list;
    std::vector<bool> flags;
    std::set<std::string> names;
    std::map<std::string, u32> counts;
    std::vector<w4::WinSID> sids;
    guarded(node, [&] { node.get(key, b); });
    guarded(node, [&] { node.get(key, v16); });
    guarded(node, [&] { node.get(key, i, w4::JsonNode::Limits<i32>{-5, 5, false}); });
    guarded(node, [&] { node.get(key, v32); });
    guarded(node, [&] { node.get(key, v64, w4::JsonNode::Limits<u64>{1, 1000, false}); });
    guarded(node, [&] { node.get(key, f); });
    guarded(node, [&] {
        node.getWithDefault(key, d, 1.5, w4::JsonNode::Limits<double>{0.0, 1.0, false});
    });
    guarded(node, [&] { node.get(key, s, w4::JsonNode::Limits<std::string>{true}); });
    guarded(node, [&] { node.get(key, list); });
    guarded(node, [&] { node.get(key, flags); });
    guarded(node, [&] { node.get(key, names); });
    guarded(node, [&] { node.get(key, counts); });
    guarded(node, [&] { node.get(key, sids); });
    guarded(node, [&] { (void)node.getRequired(key + "?", s); });  // only must not crash
    guarded(node, [&] { node.findPath(key + "/" + key); });
    guarded(node, [&] { (void)node[key][0]; });
}

// Visits at most `budget` nodes, so a wide tree does not make one input slow.
void walk(const w4::JsonNode& node, size_t& budget) {
    if (budget == 0)
        return;
    --budget;
    if (node.isMapping()) {
        guarded(node, [&] { (void)node.requireKeys({"name", "type"}); });  // as above
        for (const auto& [key, child] : node.keys()) {
            readTyped(node, key);
            walk(*child, budget);
        }
    } else if (node.isSequence()) {
        for (const w4::JsonNode* item : node.items())
            walk(*item, budget);
    } else if (node.isScalar() && node.scalarTag() == w4::JsonNode::String) {
        u8 raw[32];
        guarded(node, [&] { node.storeBase64(raw, sizeof raw); });
    }
}

void checkTree(const w4::JsonNode& root) {
    const std::string text = writeTree(root);

    w4::JsonReader again(false);
    QV_FUZZ_CHECK(again.parse(text, 0));
    QV_FUZZ_CHECK(again.rootPointer() != nullptr);
    QV_FUZZ_CHECK(sameShape(root, again.root()));

    w4::JsonNode copy(root);
    QV_FUZZ_CHECK(writeTree(copy) == text);
}

void runReader(const std::string& text, bool throwOnError) {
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
    QV_FUZZ_CHECK(reader.root().throwOnError() == throwOnError);
    checkTree(reader.root());
    size_t budget = 2000;
    walk(reader.root(), budget);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    const std::string text(reinterpret_cast<const char*>(data), size);
    runReader(text, false);
    runReader(text, true);
    return 0;
}

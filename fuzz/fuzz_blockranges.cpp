// Block range lists in their JSON form {"size", "list"}, as manifests ("by", "bn") and saved
// transfer states bring them: JSON text through w4::JsonReader (throw flag off and on), then
// readBlockRanges on the root and on each member of a root mapping, and blockRangesFromJson.
//
// Input: JSON text.
//
// Invariants: a refused list (false, or a throw in throwing mode) is empty; an accepted list is
// canonical and writes out as a form that reads back as the same list; the tracker takes it
// through assign and through addRanges into an empty tracker, itself, and a tracker holding one
// block in the middle (rebuild path), giving exactly the list's blocks each time; no range
// assertion fires.
#include <stdexcept>
#include <string>

#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "fuzz/fuzzsupport.h"
#include "server/net/block.h"

namespace {

bool isCanonical(const vq::BlockRangeList& list) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].startBlock > list[i].endBlock)
            return false;
        if (i > 0 && list[i].startBlock <= u64{list[i - 1].endBlock} + 1)
            return false;
    }
    return true;
}

bool sameAs(const vq::BlockRangeTracker& tracker, const vq::BlockRangeList& list) {
    if (tracker.entries().size() != list.size())
        return false;
    for (size_t i = 0; i < list.size(); ++i)
        if (!(tracker.entries()[i].range == list[i]))
            return false;
    return true;
}

void checkAccepted(const vq::BlockRangeList& list) {
    QV_FUZZ_CHECK(list.size() <= vq::MAX_JSON_BLOCK_RANGES);
    QV_FUZZ_CHECK(isCanonical(list));

    w4::json::Writer writer;
    QV_FUZZ_CHECK(vq::writeBlockRanges(list, writer));
    w4::JsonReader again(false);
    QV_FUZZ_CHECK(again.parse(std::string(writer.getString(), writer.getSize()), 0));
    vq::BlockRangeList back;
    QV_FUZZ_CHECK(vq::readBlockRanges(back, again.root()));
    QV_FUZZ_CHECK(back == list);

    vq::BlockRangeTracker assigned;
    assigned.assign(list);
    QV_FUZZ_CHECK(sameAs(assigned, list));
    QV_FUZZ_CHECK(assigned.levelList(2).count == list.size());

    vq::BlockRangeTracker merged;
    merged.addRanges(list);
    QV_FUZZ_CHECK(sameAs(merged, list));
    merged.addRanges(list);
    QV_FUZZ_CHECK(sameAs(merged, list));
    merged.promote(static_cast<u32>(list.size() % 7));
    QV_FUZZ_CHECK(sameAs(merged, list));

    if (list.empty())
        return;
    const u32 middle = static_cast<u32>(
        (u64{list[0].startBlock} + list[list.size() - 1].endBlock) / 2);
    vq::BlockRangeTracker rebuilt;
    rebuilt.addRange(middle, middle);
    rebuilt.addRanges(list);
    vq::BlockRangeList expected = list;
    vq::addBlockRange(expected, middle, middle);
    QV_FUZZ_CHECK(sameAs(rebuilt, expected));
    for (const vq::BlockRangeTracker::RangeRef& e : rebuilt.entries())
        QV_FUZZ_CHECK(rebuilt.contains(e.range.startBlock) && rebuilt.contains(e.range.endBlock));
}

void readOne(const w4::JsonNode& node) {
    vq::BlockRangeList list;
    vq::addBlockRange(list, 1, 2);  // stale content that a refusal must clear
    bool ok = false;
    try {
        ok = vq::readBlockRanges(list, node);
    } catch (const w4::JsonRuntimeError&) {
        QV_FUZZ_CHECK(node.throwOnError());
    } catch (const w4::JsonOutOfBoundsError&) {
        QV_FUZZ_CHECK(node.throwOnError());
    }
    if (!ok) {
        QV_FUZZ_CHECK(list.empty());
    } else {
        checkAccepted(list);
    }

    vq::BlockRangeList hooked;
    try {
        vq::blockRangesFromJson(node, hooked);
        QV_FUZZ_CHECK(hooked == list);
    } catch (const w4::JsonRuntimeError&) {
        QV_FUZZ_CHECK(node.throwOnError());
        QV_FUZZ_CHECK(hooked.empty());
    } catch (const w4::JsonOutOfBoundsError&) {
        QV_FUZZ_CHECK(node.throwOnError());
        QV_FUZZ_CHECK(hooked.empty());
    }
}

void run(const std::string& text, bool throwOnError) {
    w4::JsonReader reader(throwOnError);
    try {
        (void)reader.parse(text, 1);
    } catch (const std::runtime_error&) {
        return;
    }
    if (reader.rootPointer() == nullptr)
        return;
    const w4::JsonNode& root = reader.root();
    readOne(root);
    if (root.isMapping()) {
        size_t budget = 16;
        for (const auto& [key, child] : root.keys()) {
            if (budget-- == 0)
                break;
            readOne(*child);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    const std::string text(reinterpret_cast<const char*>(data), size);
    run(text, false);
    run(text, true);
    return 0;
}

// The manifest writers: the pair of one set, the completion pair, and initial block ranges.
#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/manifests/manifest.h"

namespace vq {

namespace {

namespace json = w4::json;

// An empty vector is written as an empty array, not left out, so members the reader requires, such
// as "fs", are present in every manifest.
void writeU64Array(json::Writer& writer, const std::vector<u64>& values) {
    writer.StartArray();
    for (u64 value : values)
        writer.Uint64(value);
    writer.EndArray();
}

// Copies by length, not up to a terminator. Call it after the closing EndObject, or the text is
// cut short.
std::string takeText(const json::Writer& writer) {
    return std::string(writer.getString(), writer.getSize());
}

// The members both manifests of a set carry, in the order they are written.
void writeCommonMembers(json::Writer& w, const ManifestSet& set, const ManifestOptions& options,
                        u32 setIndex, u32 setCount) {
    w << "v" << kManifestVersion;
    // The flags go out twice: "f" with the NoWrite bit alone, and "g" with the whole word marked
    // as full. The manifest reader uses "f" only if "g" is absent.
    w << "f" << (options.flags & Manifest::ManifestFlags_NoWrite);
    w << "g" << (options.flags | Manifest::ManifestFlags_FullFlags);
    w << "id" << options.transferId;
    w << "u" << options.userName;
    w << "p" << options.password;
    w << "k" << options.token;
    w << "t" << 0u;
    w << "i" << setIndex;
    w << "ss" << setCount;
    w << "s" << set.size;
    w << "o" << set.offset;
    w << "fs";
    writeU64Array(w, set.sizes);
    w << "mt";
    writeU64Array(w, set.times);
    w << "ff" << set.flags;
    w << "fi";
    writeU64Array(w, set.indexes);
    w << "ud" << options.userData;
    w << "ct" << options.cleanupToken;
}

} // namespace

// Both manifests share sizes, times, flags and indexes and differ in "fp": sources in one,
// destinations in the other. The two path lists must therefore have the same order, so that entry
// i means the same file on both servers.
ManifestPair writeSetManifests(const ManifestSet& set, const ManifestOptions& options,
                               u32 setIndex, u32 setCount) {
    json::Writer r;
    json::Writer w;
    r << json::SingleLineArrays << json::StartObject;
    w << json::SingleLineArrays << json::StartObject;
    writeCommonMembers(r, set, options, setIndex, setCount);
    writeCommonMembers(w, set, options, setIndex, setCount);

    r << "fp" << set.sources;
    r << "ft" << set.type;

    w << "fp" << set.destinations;
    w << "r" << options.destinationRoot;
    w << "su" << options.senderUser;
    w << "sk" << options.senderToken;
    w << "sm" << options.creationTime;
    // Only the write manifest lists empty files and directories, as they have no data to read.
    w << "ef" << set.emptyFiles;
    w << "eft";
    writeU64Array(w, set.emptyFileTimes);
    w << "ed" << set.emptyDirs;
    // Written even when empty; the reader takes an empty "st" as no staging area.
    w << "st" << options.stagingArea;
    w << "ow" << options.overwriteMode;
    w << "fr" << options.timeResolution;
    w << "pf" << options.partFiles;

    r << json::EndObject;
    w << json::EndObject;
    ManifestPair pair;
    pair.read = takeText(r);
    pair.write = takeText(w);
    return pair;
}

// Takes the set by value because it is rearranged here. With 3 files, 1 empty file and 2 empty
// directories the joined flag list has 3 + 1 + 2 = 6 entries.
ManifestPair writeCompletionManifests(ManifestSet fullSet, u32 setCount,
                                      const ManifestOptions& options) {
    // Flags and indexes in entry order: files, empty files, empty directories.
    fullSet.flags.insert(fullSet.flags.end(), fullSet.emptyFileFlags.begin(),
                         fullSet.emptyFileFlags.end());
    fullSet.flags.insert(fullSet.flags.end(), fullSet.emptyDirFlags.begin(),
                         fullSet.emptyDirFlags.end());
    fullSet.indexes.insert(fullSet.indexes.end(), fullSet.emptyFileIndexes.begin(),
                           fullSet.emptyFileIndexes.end());
    fullSet.indexes.insert(fullSet.indexes.end(), fullSet.emptyDirIndexes.begin(),
                           fullSet.emptyDirIndexes.end());
    fullSet.emptyFileFlags.clear();
    fullSet.emptyDirFlags.clear();
    // The reader refuses a completion manifest whose size is not 0.
    fullSet.size = 0;

    ManifestOptions completion = options;
    completion.flags |= Manifest::ManifestFlags_Completion;
    // The index equals the count: for 3 sets "i" and "ss" are both 3.
    return writeSetManifests(fullSet, completion, setCount, setCount);
}

// Rebuilds the text member by member and appends the new ranges at the end. It returns false if
// the text is not a JSON mapping or a range list cannot be written; *out is then unchanged, as it
// is assigned last.
bool addInitialBlockRanges(std::string* out, const std::string& text, u64 instanceId,
                           const BlockRangeList& forInstance, const BlockRangeList& forOthers) {
    // Created with false, unlike the manifest reader's JsonReader, so a text that does not parse
    // is reported through the result.
    w4::JsonReader reader(false);
    if (!reader.parse(text, 1) || !reader.root().isMapping())
        return false;
    json::Writer w;
    w << json::StartObject;
    for (const auto& [key, child] : reader.root().keys()) {
        // A second "bi", "by" or "bn" would make the manifest unreadable (repeated key).
        if (key == "bi" || key == "by" || key == "bn")
            continue;
        w.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        json::writeNode(w, *child);
    }
    // "by" and "bn" have to follow whenever "bi" is written, since the manifest reader refuses
    // "bi" without both.
    w << "bi" << instanceId;
    w << "by";
    if (!writeBlockRanges(forInstance, w))
        return false;
    w << "bn";
    if (!writeBlockRanges(forOthers, w))
        return false;
    w << json::EndObject;
    *out = takeText(w);
    return true;
}

} // namespace vq

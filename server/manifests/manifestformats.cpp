/*
 * Turns manifest pairs, collected file lists and lane weights into JSON values and back. Manifest
 * texts are cut and sealed by sealSlices and written by writeSealedMember; openSealedMember
 * reverses both, and readManifestPair hands over a result just when both texts opened. File lists
 * are stored as parallel columns, so the writer walks the lists in one fixed order and the reader
 * must prove the columns equally long before it joins element i of each into an entry. Nothing is
 * kept between calls.
 */
#include "server/manifests/manifestformats.h"

#include <string>
#include <utility>

#include "arch/jsonwriter.h"
#include "arch/log.h"

namespace vq {

namespace {

using Entry = ManifestMaker::SourceEntry;

// Seals text in slices of kManifestSliceSize; false (out incomplete) when any slice fails.
bool sealSlices(const std::string& text, std::vector<std::string>& out) {
    // Rounds up to whole slices: with a slice size of 10, a text of 25 bytes gives (25 + 9) / 10 =
    // 3. An empty text gives no slices, which is why writeManifestPair deals with empty texts
    // first.
    out.reserve((text.size() + kManifestSliceSize - 1) / kManifestSliceSize);
    for (size_t at = 0; at < text.size(); at += kManifestSliceSize) {
        std::string sealed;
        // substr stops at the end of the text, so the last slice needs no length of its own.
        // Slices are byte ranges and may cut through a UTF-8 character; openSealedMember joins
        // them before the text is used.
        if (!encryptAtRest(text.substr(at, kManifestSliceSize), sealed))
            return false;
        out.push_back(std::move(sealed));
    }
    return true;
}

void writeSealedMember(w4::json::Writer& writer, const char* key,
                       const std::vector<std::string>& sealed) {
    writer << key;
    // One slice keeps the single-string form that older records have.
    if (sealed.size() == 1) {
        writer << sealed.front();
        return;
    }
    writer << sealed;
}

// The opened text of a member in either form; false when it is missing, of the wrong kind, or
// any slice fails to open.
bool openSealedMember(const w4::JsonNode& node, const char* key, std::string& plain) {
    const w4::JsonNode* member = node.find(key);
    // The kind of node picks the form: a sequence holds slices in text order, while a missing
    // member or another kind takes the single-string path and is left to getRequired.
    if (member && member->isSequence()) {
        std::vector<std::string> slices;
        if (!node.getRequired(key, slices))
            return false;
        for (const std::string& slice : slices) {
            std::string piece;
            if (!decryptAtRest(slice, piece))
                return false;
            // After a failure in a later slice, plain still holds the earlier ones;
            // readManifestPair drops such a partial text.
            plain += piece;
        }
        return true;
    }
    std::string sealed;
    if (!node.getRequired(key, sealed))
        return false;
    return decryptAtRest(sealed, plain);
}

// One array of the file-list form: value(writer, entry, list index) for every entry in order.
template <typename Value>
void writeColumn(w4::json::Writer& writer, const char* key, const ManifestMaker::FileLists& lists,
                 Value value) {
    writer << key << w4::json::StartArray;
    // writeFileLists runs this loop once per key, and its fixed order is what keeps element i of
    // the arrays about the same entry.
    for (u32 list = 0; list < ManifestMaker::ListCount; ++list) {
        for (const Entry& entry : lists.lists[list])
            value(writer, entry, list);
    }
    writer << w4::json::EndArray;
}

} // namespace

bool writeManifestPair(w4::json::Writer& writer, const ManifestPair& pair) {
    // Half a pair is of no use to the reader, so one empty text makes the whole value null.
    // Nothing had to be sealed, hence the true.
    if (pair.read.empty() || pair.write.empty()) {
        writer << w4::json::Null;
        return true;
    }
    std::vector<std::string> read;
    std::vector<std::string> write;
    // The second text is tried even when the first failed, so a member that could be sealed is
    // still written.
    const bool readSealed = sealSlices(pair.read, read);
    const bool writeSealed = sealSlices(pair.write, write);
    writer << w4::json::StartObject;
    if (readSealed)
        writeSealedMember(writer, "readManifest", read);
    if (writeSealed)
        writeSealedMember(writer, "writeManifest", write);
    writer << w4::json::EndObject;
    return readSealed && writeSealed;
}

void readManifestPair(const w4::JsonNode& node, ManifestPair& out) {
    // Emptied before the first test, so a null node or a failed opening does not leave an older
    // pair behind.
    out = ManifestPair{};
    if (!node.isMapping())
        return;
    std::string read;
    std::string write;
    const bool readOpened = openSealedMember(node, "readManifest", read);
    const bool writeOpened = openSealedMember(node, "writeManifest", write);
    if (readOpened && writeOpened && !read.empty() && !write.empty()) {
        out.read = std::move(read);
        out.write = std::move(write);
    }
}

w4::json::Writer& writeFileLists(w4::json::Writer& writer, const ManifestMaker::FileLists& lists) {
    writer << w4::json::StartObject;
    writeColumn(writer, "src", lists,
                [](w4::json::Writer& w, const Entry& e, u32) { w << e.src.string(); });
    writeColumn(writer, "dest", lists,
                [](w4::json::Writer& w, const Entry& e, u32) { w << e.dest.string(); });
    writeColumn(writer, "size", lists,
                [](w4::json::Writer& w, const Entry& e, u32) { w.Uint64(e.size); });
    writeColumn(writer, "mtime", lists,
                [](w4::json::Writer& w, const Entry& e, u32) { w.Uint64(e.mtime); });
    writeColumn(writer, "emptyDir", lists,
                [](w4::json::Writer& w, const Entry& e, u32) { w.Uint(e.emptyDir ? 1 : 0); });
    writeColumn(writer, "flags", lists,
                [](w4::json::Writer& w, const Entry& e, u32) { w.Uint(e.flags); });
    // The list index itself is the value: two entries in list 0 and one in list 1 give 0, 0, 1, by
    // which readFileLists sorts the entries back.
    writeColumn(writer, "fileTypes", lists,
                [](w4::json::Writer& w, const Entry&, u32 list) { w.Uint(list); });
    writer << w4::json::EndObject;
    return writer;
}

void readFileLists(const w4::JsonNode& node, ManifestMaker::FileLists& out) {
    std::vector<std::string> src;
    std::vector<std::string> dest;
    std::vector<u64> size;
    std::vector<i32> emptyDir;
    // A missing required array is reported here and then caught by the length test.
    (void)node.getRequired("src", src);
    (void)node.getRequired("dest", dest);
    (void)node.getRequired("size", size);
    (void)node.getRequired("emptyDir", emptyDir);
    // The length of src is the measure for the other columns. If src comes back empty, one
    // non-empty column among the rest is enough to refuse the input.
    const size_t n = src.size();
    std::vector<u64> mtime;
    std::vector<u32> flags;
    std::vector<u32> fileTypes;
    if (!node.get("mtime", mtime))
        mtime.assign(n, 0);
    if (!node.get("flags", flags))
        flags.assign(n, 0);
    if (!node.get("fileTypes", fileTypes))
        fileTypes.assign(n, 0);

    if (dest.size() != n || size.size() != n || mtime.size() != n || emptyDir.size() != n ||
        flags.size() != n || fileTypes.size() != n) {
        node.raiseError("mismatched sequence lengths", w4::JsonNode::Runtime);
        return;
    }
    size_t counts[ManifestMaker::ListCount] = {};
    // Runs over the whole column before out is touched, so a bad index in the last entry still
    // adds nothing. It also keeps the later indexing of out.lists in range.
    for (u32 type : fileTypes) {
        if (type >= ManifestMaker::ListCount) {
            node.raiseError("invalid file type", w4::JsonNode::Runtime);
            return;
        }
        ++counts[type];
    }
    for (u32 list = 0; list < ManifestMaker::ListCount; ++list)
        out.lists[list].reserve(out.lists[list].size() + counts[list]);

    for (size_t i = 0; i < n; ++i) {
        Entry entry;
        entry.src = boost::filesystem::path(std::move(src[i]));
        entry.dest = boost::filesystem::path(std::move(dest[i]));
        entry.mtime = mtime[i];
        if (emptyDir[i] != 0) {
            entry.emptyDir = 1;
        } else {
            // Taken over for files only: splitIntoSets knows an empty directory by size 0 together
            // with emptyDir, so a size stored beside that mark must not come through.
            entry.size = size[i];
            entry.flags = flags[i];
        }
        out.lists[fileTypes[i]].push_back(std::move(entry));
    }
}

void readPriorityLanes(const w4::JsonNode& node, std::vector<PriorityLane>& out) {
    out.clear();
    if (!node.isMapping())
        return;
    for (const auto& [name, value] : node.keys()) {
        if (!value->isScalar())
            continue;
        // The tag is tested before store is called, so a bool or a string is not turned into a
        // number on the way.
        switch (value->scalarTag()) {
        case w4::JsonNode::Double:
        case w4::JsonNode::Integer:
        case w4::JsonNode::UnsignedInteger: {
            PriorityLane lane{name, 0.0f};
            value->store<float>(lane.weight);
            out.push_back(std::move(lane));
            break;
        }
        default:
            // Dropping the lane, rather than inventing a weight, leaves the others usable.
            QV_LOG_ERROR("Priority lane \"%s\" skipped: its weight is of %s type.", name.c_str(),
                         w4::JsonNode::scalarTagName(value->scalarTag()));
            break;
        }
    }
}

} // namespace vq

template <>
void w4::JsonNode::store<std::vector<vq::PriorityLane>>(std::vector<vq::PriorityLane>& out) const {
    vq::readPriorityLanes(*this, out);
}

/*
 * Converts manifest mappings to JSON and single sources back from it. A source goes out as a bare
 * string when its path says everything, and otherwise as an object in which non-zero flags bring
 * size, access and time along. The reader takes both shapes and also an older object form,
 * recognised by its "srcPath" key. Since the writer leaves out what is empty, the reader starts
 * from a default source and fills in what it finds.
 */
#include "apiserver/src/manifestmapping.h"

namespace vq {

namespace {

void writeLists(w4::json::Writer& writer, const ManifestSource& source)
{
    if (!source.include.empty())
        writer << "include" << source.include;
    if (!source.exclude.empty())
        writer << "exclude" << source.exclude;
}

void readOlderForm(const w4::JsonNode& node, ManifestSource& out)
{
    std::string src;
    if (node.get("srcPath", src))
        out.src = src;
    // Without a size the entry is a bare path, and flags, access and time keep their defaults.
    if (!node.get("fileSize", out.size))
        return;
    bool emptyDirectory = false;
    node.get("isEmptyDir", emptyDirectory);
    out.flags = emptyDirectory ? ManifestSource::FlagEmptyDirectory : ManifestSource::FlagFile;
    bool executable = false;
    node.get("executable", executable);
    out.access = executable ? ManifestSource::AccessExecute : 0;
    node.get("modificationTime", out.mtimeus);
}

void readAccess(const w4::JsonNode& node, ManifestSource& out)
{
    // A missing or null access leaves the default in place; a boolean, a list or an object ends at
    // the error below.
    const w4::JsonNode* access = node.find("access");
    if (!access || access->isNull())
        return;
    if (access->isScalar()) {
        switch (access->scalarTag()) {
        case w4::JsonNode::Integer:
            // Undoes the writer's signed cast: -1 comes back as 4294967295.
            out.access = static_cast<u32>(access->intValue());
            return;
        case w4::JsonNode::UnsignedInteger:
            out.access = static_cast<u32>(access->uintValue());
            return;
        case w4::JsonNode::String:
            out.access = parseAccessLetters(access->string());
            return;
        default:
            break;
        }
    }
    node.raiseError("Expected int or string", w4::JsonNode::Runtime);
}

void readCurrentForm(const w4::JsonNode& node, ManifestSource& out)
{
    std::string src;
    if (node.getRequired("src", src))
        out.src = src;
    // The lists are read before the size test because the writer gives a source without flags its
    // lists but no size.
    node.get("include", out.include);
    node.get("exclude", out.exclude);
    if (!node.get("size", out.size))
        return;
    if (!node.get("flags", out.flags))
        out.flags = ManifestSource::FlagFile;
    node.get("mtimeus", out.mtimeus);
    readAccess(node, out);
}

} // namespace

void writeManifestMappings(w4::json::Writer& writer, const ManifestMappings& mappings)
{
    writer << w4::json::StartObject;
    for (const auto& [destination, source] : mappings) {
        writer << destination.string();
        writeManifestSource(writer, source);
    }
    writer << w4::json::EndObject;
}

void writeManifestSource(w4::json::Writer& writer, const ManifestSource& source)
{
    // Size, access and time are not written when flags is zero, even if they are set.
    if (source.flags == 0 && source.include.empty() && source.exclude.empty()) {
        writer << source.src.string();
        return;
    }
    writer << w4::json::StartObject << "src" << source.src.string();
    writeLists(writer, source);
    if (source.flags != 0) {
        // access goes out as a signed integer; the reader takes its low 32 bits back.
        writer << "flags" << static_cast<int>(source.flags) << "size" << source.size << "access"
               << static_cast<int>(source.access) << "mtimeus" << source.mtimeus;
    }
    writer << w4::json::EndObject;
}

void readManifestSource(const w4::JsonNode& node, ManifestSource& out)
{
    out = ManifestSource{};
    if (node.isScalar() && node.scalarTag() == w4::JsonNode::String) {
        out.src = node.string();
        return;
    }
    if (node.isMapping() && node.keys().count("srcPath") != 0)
        readOlderForm(node, out);
    else
        readCurrentForm(node, out);
}

// Order and repeats do not matter and other characters are skipped: "rx" and "x-r" both give read
// plus execute, and an empty text gives 0.
u32 parseAccessLetters(std::string_view text)
{
    u32 access = 0;
    for (char c : text) {
        if (c == 'r')
            access |= ManifestSource::AccessRead;
        else if (c == 'w')
            access |= ManifestSource::AccessWrite;
        else if (c == 'x')
            access |= ManifestSource::AccessExecute;
    }
    return access;
}

} // namespace vq

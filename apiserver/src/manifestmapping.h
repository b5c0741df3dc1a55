// vq::ManifestSource and vq::ManifestMappings: the sources of a manifest request, keyed by the
// destination path each is to arrive at, and their JSON form (the "mappings" parameter).
//
// Mapping table: one object; member name = destination path (UTF-8), value = entry; members in
// the map's order. An entry is written in the first form that fits:
//   flags 0, no lists        "src/path"
//   flags 0, a list          {"src", "include"?, "exclude"?}           (a list only when non-empty)
//   flags not 0              {"src", "include"?, "exclude"?, "flags", "size", "access", "mtimeus"}
//
// Read back, an entry is reset first, then:
//   a string                 the source path alone
//   an object with "srcPath" the older form: "srcPath", "fileSize" (absent: stop, flags 0),
//                            "isEmptyDir" (flags 2, else 4), "executable" (access 1, else 0),
//                            "modificationTime"
//   any other object         "src" (required), "include", "exclude", "size" (absent: stop, flags
//                            0), "flags" (absent 4), "mtimeus", "access" (int: its low 32 bits;
//                            text: letters r/w/x; absent or null: 0; else "Expected int or
//                            string")
// Failures go through the node's policy: logged, and thrown as w4::JsonRuntimeError on a tree
// read with the throw flag; otherwise reading goes on and the field keeps what it had.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/types.h"

namespace vq {

struct ManifestSource {
    // Kinds in flags; 0 gives none and the entry is the source path alone. Drive and symbolic
    // link entries are refused by the server.
    static constexpr u16 FlagDrive = 1;
    static constexpr u16 FlagEmptyDirectory = 2;
    static constexpr u16 FlagFile = 4;
    static constexpr u16 FlagSymbolicLink = 8;

    static constexpr u32 AccessRead = 4;
    static constexpr u32 AccessWrite = 2;
    static constexpr u32 AccessExecute = 1;

    boost::filesystem::path src;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    u16 flags = 0;
    u64 size = 0;
    u64 mtimeus = 0;
    u32 access = 0;

    bool operator==(const ManifestSource& other) const = default;
};

using ManifestMappings = std::map<boost::filesystem::path, ManifestSource>;

// Writes the mapping object at the writer's position (after the key "mappings").
void writeManifestMappings(w4::json::Writer& writer, const ManifestMappings& mappings);
void writeManifestSource(w4::json::Writer& writer, const ManifestSource& source);

// Fills `out` from one entry, in either form.
void readManifestSource(const w4::JsonNode& node, ManifestSource& out);

// The access bits of the letters r, w and x in `text`; other characters add nothing.
u32 parseAccessLetters(std::string_view text);

} // namespace vq

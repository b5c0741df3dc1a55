// The manifest maker's collected entries: every file, empty file and empty directory of one
// API-made manifest, with the path it is read from and the path it goes to.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/types.h"

namespace vq {

class ManifestMaker {
public:
    // One collected or explicitly stated entry.
    struct SourceEntry {
        boost::filesystem::path src;   // the client's form of the path, not the resolved one
        boost::filesystem::path dest;  // where the entry goes on the destination
        u64 size = 0;                  // 0 for empty files and directories
        u64 mtime = 0;                 // microseconds since 1970-01-01 UTC
        u8 emptyDir = 0;               // 1 for an empty directory
        u32 flags = 0;                 // 0x1 executable

        bool operator==(const SourceEntry&) const = default;
    };

    enum ListIndex : u32 {
        List_FileSystem = 0,  // also every entry of a user without sandbox roots
        List_S3 = 1,
        ListCount = 2,
    };

    struct FileLists {
        // Indexed by the storage type of the entry's root; each in the order entries were added.
        std::array<std::vector<SourceEntry>, ListCount> lists;
        // Destination hash -> destination text of the entry that first used it; catches two
        // entries landing on one destination.
        std::map<u64, std::string> destinations;
    };
};

} // namespace vq

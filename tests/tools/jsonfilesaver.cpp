// Saves a state file over and over until it is killed (or has saved `count` times), so that a
// test can kill it at any moment of a save. Usage: jsonfilesaver <path> <first generation>
// [count]. Each document is {"count": n, "generation": g, "items": ["g-0", ... ]}; it writes
// "started\n" to standard output before the first save.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "arch/jsonfile.h"
#include "arch/jsonwriter.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: jsonfilesaver <path> <first generation> [count]\n");
        return 1;
    }
    const std::string path = argv[1];
    u64 generation = std::strtoull(argv[2], nullptr, 10);
    const u64 count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
    const unsigned items = 20000;
    std::fputs("started\n", stdout);
    std::fflush(stdout);
    for (u64 i = 0; i < count; ++i, ++generation) {
        w4::json::Writer writer;
        writer << w4::json::StartObject << "count" << items << "generation" << generation
               << "items" << w4::json::StartArray;
        for (unsigned k = 0; k < items; ++k)
            writer << (std::to_string(generation) + "-" + std::to_string(k));
        writer << w4::json::EndArray << w4::json::EndObject;
        u32 rc = vq::writeJsonFile(path, writer);
        if (rc != 0) {
            std::fprintf(stderr, "save %llu failed: %s\n", (unsigned long long)generation,
                         vq::jsonFileResultText(rc));
            return 2;
        }
        // A parent that went away leaves nobody to stop us.
        if (getppid() == 1)
            return 0;
    }
    return 0;
}

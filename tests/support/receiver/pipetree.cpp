/*
 * Builds a source tree on disk and turns it into the manifests of one transfer. makePipeTree
 * writes each file and records it, and its mappings fix the order in which makePipeManifests hands
 * entries to the maker. The second function collects the files, makes the manifests and passes
 * them on only if they form a single set.
 */
#include "support/receiver/pipetree.h"

#include <boost/filesystem.hpp>

#include "support/testsupport.h"

namespace vq::testreceiver {

namespace fs = boost::filesystem;

PipeTree makePipeTree(const std::string& root, const PipeTreeSizes& sizes) {
    PipeTree tree;
    tree.root = root;
    u32 seed = 101;
    auto write = [&](const std::string& relative, u64 size) {
        const fs::path path = fs::path(root) / relative;
        fs::create_directories(path.parent_path());
        // Each file takes the next seed, empty ones too: big/a_large gets 101, big/b_small 102,
        // big/c_large 103. A write added in the middle changes the contents of the files after it.
        qvtest::writeFile(path.string(), qvtest::randomBytes(size, seed++));
        tree.files.push_back(relative);
        tree.bytes += size;
    };
    auto mapOne = [&](const std::string& relative) {
        tree.mappings.push_back({root + "/" + relative, relative, {}, {}});
    };

    write("big/a_large", sizes.firstLarge);
    mapOne("big/a_large");
    write("big/b_small", 100);
    mapOne("big/b_small");
    write("big/c_large", sizes.secondLarge);
    mapOne("big/c_large");

    // Everything in here may arrive in any order.
    for (const char* name : {"t/e0", "t/sub/e1"})
        write(name, 0);
    // These six add 197376 bytes; with the default sizes tree.bytes ends at 51577908.
    for (u64 size : {255, 256, 257, 65535, 65536, 65537})
        write("t/s" + std::to_string(size), size);
    // No write creates this directory, so it is made by hand; the mapping of t below covers it.
    fs::create_directories(fs::path(root) / "t/emptydir");
    tree.emptyDirectories.push_back("t/emptydir");
    tree.mappings.push_back({root + "/t", "t", {}, {}});

    write("twenty", sizes.twenty);
    mapOne("twenty");
    return tree;
}

bool makePipeManifests(const PipeTree& tree, const User& user, const std::string& userName,
                       const std::string& destinationRoot,
                       const std::string& transferId, u32 manifestFlags,
                       ManifestMaker::TransferManifest* out, std::string* error) {
    ManifestMaker::FileLists lists;
    if (!ManifestMaker::collectFiles(lists, tree.mappings, user, 0, 0, error))
        return false;
    Outcome<ManifestMaker::TransferManifest> made("unset", 99);
    ManifestMaker::createTransferManifest(lists, made, destinationRoot, userName, "", "", "", "",
                                          manifestFlags, 1, 3, 0, transferId, {}, "",
                                          u64{1} << 40);
    if (!made.success) {
        if (error)
            *error = made.message;
        return false;
    }
    // *out is assigned after this check, so a failure leaves the caller's value as it was.
    if (made.value.manifests.size() != 1) {
        if (error)
            *error = "expected one set, got " + std::to_string(made.value.manifests.size());
        return false;
    }
    *out = std::move(made.value);
    return true;
}

} // namespace vq::testreceiver

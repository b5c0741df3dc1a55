// vq::testreceiver::PipeTree: the tree of files the end-to-end receiver tests send, about
// 50 MB in a temp dir: empty files, an empty directory, files at and around one block and
// 64 KiB, a 100-byte file between two large ones in stream order, and one of 20 MB.
//
// The maker walks a directory in the file system's order, so the entries whose stream order
// matters are mapped one by one; makeManifests keeps that order in its one set.
#pragma once

#include <string>
#include <vector>

#include "arch/types.h"
#include "server/manifests/manifestmaker.h"
#include "server/users/user.h"

namespace vq::testreceiver {

struct PipeTree {
    std::string root;                                  // the source tree
    std::vector<ManifestMaker::SourceMapping> mappings;  // in the stream's order
    std::vector<std::string> files;                    // relative paths, every file
    std::vector<std::string> emptyDirectories;         // relative paths
    u64 bytes = 0;                                     // the file stream's size
};

struct PipeTreeSizes {
    u64 firstLarge = (14u << 20) + 77;   // before the 100-byte file
    u64 secondLarge = (15u << 20) + 131; // after it
    u64 twenty = 20u << 20;
};

// Writes the tree under `root` (created), contents qvtest::randomBytes with a seed per file.
PipeTree makePipeTree(const std::string& root, const PipeTreeSizes& sizes = PipeTreeSizes());

// The manifests of the whole tree as one set towards destinationRoot, read as `user`, received
// as userName (no password), with part files ("pf" 1) and overwriting ("ow" 3). False with
// *error when the maker fails.
[[nodiscard]] bool makePipeManifests(const PipeTree& tree, const User& user,
                                     const std::string& userName,
                                     const std::string& destinationRoot,
                                     const std::string& transferId, u32 manifestFlags,
                                     ManifestMaker::TransferManifest* out, std::string* error);

} // namespace vq::testreceiver

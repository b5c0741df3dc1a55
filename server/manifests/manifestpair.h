// The two manifests of one set: the read manifest serves the sending server, the write manifest
// goes to the receiving server. A transfer of several sets, or of one set written to part files,
// has one more pair that closes it, the completion pair.
#pragma once

#include <string>

namespace vq {

struct ManifestPair {
    std::string read;
    std::string write;

    bool empty() const { return read.empty() && write.empty(); }
    bool operator==(const ManifestPair&) const = default;
};

} // namespace vq

#include "arch/relativepath.h"

namespace vq {

bool appendRelativePath(const boost::filesystem::path& root, const boost::filesystem::path& rel,
                        boost::filesystem::path* out) {
    if (root.empty()) {
        if (out)
            *out = rel;
        return true;
    }
    if (rel.empty()) {
        if (out)
            *out = root;
        return true;
    }
    if (rel.has_root_name())
        return false;
    if (out)
        *out = root / rel.relative_path();
    return true;
}

} // namespace vq

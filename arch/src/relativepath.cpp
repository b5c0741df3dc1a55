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
    // The relative part taken by bytes: boost's relative_path() goes through a C string, so
    // "/..\0x" would come back as ".." and climb out of the root.
    const std::string& text = rel.native();
    const size_t start = text.find_first_not_of('/');
    if (out)
        *out = start == std::string::npos ? root
                                          : root / boost::filesystem::path(text.substr(start));
    return true;
}

} // namespace vq

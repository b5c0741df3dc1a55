// Joining a path under a root: sandbox resolution and the manifest code place a root-relative
// path under a root directory or key prefix with it.
#pragma once

#include <boost/filesystem/path.hpp>

namespace vq {

// An empty root gives `rel`, an empty `rel` gives `root`; a `rel` with a root name ("//host")
// gives false and leaves *out unchanged; otherwise *out becomes root joined with rel's relative
// part, so "/a/b" joins as "a/b". Components such as ".." are joined as they are: keeping the
// result inside the root is path resolution's job. Never touches the file system; out may be
// null.
[[nodiscard]] bool appendRelativePath(const boost::filesystem::path& root,
                                      const boost::filesystem::path& rel,
                                      boost::filesystem::path* out);

} // namespace vq

// Paths of the programs the service runs as root, and the check that nobody but root could
// have put them there.
#pragma once

#include <string>

namespace vq {

// The running program's own path from /proc/self/exe, read into a buffer grown until it fits.
// False with errno set when it cannot be read.
[[nodiscard]] bool ownExecutablePath(std::string* out);

// True when root may run the program at `path`: the file and every directory above it, both
// along the path as written and along its canonical form, are owned by root, and none is
// writable by group or others (a sticky directory counts as safe). The file must be a regular
// file. Otherwise false, with *reason naming the path and what is wrong with it.
[[nodiscard]] bool isTrustedProgram(const std::string& path, std::string* reason);

} // namespace vq

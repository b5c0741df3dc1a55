// Reading directories by descriptor, as the tree walks do.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <memory>

namespace w4 {

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

// Opens `path` (relative to parentFd, or AT_FDCWD) for reading without blocking on whatever may
// have replaced the directory; with followLink false a final link is refused (ELOOP). Null with
// errno set on failure.
DirectoryHandle openDirectoryAt(int parentFd, const char* path, bool followLink);

// The errors that mean "not there": the entry, or a directory on its way, is missing.
inline bool isNotFoundError(int err) { return err == ENOENT || err == ENOTDIR; }

} // namespace w4

/*
 * Opens a directory relative to a parent descriptor and returns its stream, or null with errno
 * telling why.
 */
#include "arch/directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace w4 {

DirectoryHandle openDirectoryAt(int parentFd, const char* path, bool followLink) {
    int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    if (!followLink)
        flags |= O_NOFOLLOW;
    const int fd = ::openat(parentFd, path, flags);
    if (fd < 0)
        return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // The close below may change errno, so fdopendir's is put back.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return DirectoryHandle(dir);
}

} // namespace w4

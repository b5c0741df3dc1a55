#include "service/programpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vq {

bool ownExecutablePath(std::string* out) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return false;
        // A result that fills the buffer may have been cut short.
        if (static_cast<size_t>(n) < buffer.size()) {
            out->assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        if (buffer.size() >= (1u << 20)) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// One file or directory: lstat, so a link is judged by itself, and its target by the
// canonical walk.
bool checkEntry(const std::string& path, bool isProgram, std::string* reason) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *reason = path + ": " + std::strerror(errno);
        return false;
    }
    if (isProgram && !S_ISREG(st.st_mode)) {
        *reason = path + " is not a regular file";
        return false;
    }
    // Root and the service's own account may replace it anyway; nobody else may.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        *reason = path + " is owned by neither root nor the service's account";
        return false;
    }
    // A symbolic link's own mode bits mean nothing.
    if (S_ISLNK(st.st_mode))
        return true;
    const bool stickyDir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !stickyDir) {
        *reason = path + " is writable by group or others";
        return false;
    }
    return true;
}

bool checkChain(const std::string& path, std::string* reason) {
    if (!checkEntry(path, true, reason))
        return false;
    std::string dir = path;
    for (;;) {
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos || slash == 0) {
            return checkEntry("/", false, reason);
        }
        dir.resize(slash);
        if (!checkEntry(dir, false, reason))
            return false;
    }
}

} // namespace

bool isTrustedProgram(const std::string& path, std::string* reason) {
    if (path.empty() || path.front() != '/') {
        *reason = "\"" + path + "\" is not an absolute path";
        return false;
    }
    if (path.find('\0') != std::string::npos) {
        *reason = "the program path holds a NUL byte";
        return false;
    }
    if (!checkChain(path, reason))
        return false;
    char* canonical = ::realpath(path.c_str(), nullptr);
    if (!canonical) {
        *reason = path + ": " + std::strerror(errno);
        return false;
    }
    const std::string resolved(canonical);
    std::free(canonical);
    return resolved == path || checkChain(resolved, reason);
}

} // namespace vq

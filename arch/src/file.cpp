/*
 * Wraps POSIX descriptors, path operations and shared mappings, reporting failure through return
 * values and errno. A File owns or borrows one descriptor and records a status and an errno; its
 * reads and writes go through one retry loop, whose result one routine turns into that state. The
 * path moves try a rename first and, on EXDEV, copy into a temporary file beside the target that
 * is then renamed into place. A MappedFile takes over a File, keeps it open while the view exists,
 * and tells optional process-wide hooks when views come and go.
 */
#include "arch/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/errortext.h"
#include "arch/log.h"

namespace w4 {

namespace {

// The largest count one read(2) or write(2) transfers on Linux.
constexpr u64 MAX_IO_CHUNK = 0x7ffff000;

// A signal can interrupt an open that blocks, so EINTR repeats the call. On failure errno is that
// of the last attempt.
[[nodiscard]] int openRetry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Moves count bytes in pieces the system accepts, retrying EINTR; `io(done, chunk)` is one
// read or write call for the bytes after the first `done`. A read stops early at the end of the
// file; a write that makes no progress fails with EIO. Returns 0 or the errno; *moved (may be
// null) is the count moved either way. Allocates nothing (writes run in the crash handler).
template <typename Io>
[[nodiscard]] int transferAll(u64 count, bool writing, u64* moved, Io io) {
    u64 done = 0;
    int err = 0;
    while (done < count) {
        const u64 left = count - done;
        // For 3000000000 bytes the first chunk is capped at 0x7ffff000 = 2147479552 and the second
        // asks for the remaining 852520448.
        const size_t chunk = size_t(left < MAX_IO_CHUNK ? left : MAX_IO_CHUNK);
        const ssize_t n = io(done, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (n == 0) {
            if (writing)
                err = EIO;
            break;
        }
        // A short count is no error: the next round asks for the bytes behind it.
        done += u64(n);
    }
    if (moved)
        *moved = done;
    return err;
}

// An access value other than the two listed opens read-only.
int accessFlags(u32 access) {
    switch (access) {
    case File::Access_Write:
        return O_WRONLY;
    case File::Access_ReadWrite:
        return O_RDWR;
    default:
        return O_RDONLY;
    }
}

std::string errorTextOf(int err) {
    return systemErrorText(err);
}

// errno is set last because building the text may allocate and change it. Callers can therefore
// branch on errno even when they pass a null out.
void setError(std::string* out, int err) {
    if (out)
        *out = errorTextOf(err);
    errno = err;
}

// Purely textual: "a" gives ".", "/a" gives "/", and "/x/y" gives "/x".
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// A path that ends in a slash has an empty base name.
std::string baseNameOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Shared by every MappedFile in the process and atomic, so they can be set while other threads
// map. Null means no call.
std::atomic<void (*)(void*, u64)> sOnMap{nullptr};
std::atomic<void (*)(void*, u64)> sOnUnmap{nullptr};

// Copies the whole content of one descriptor to another from offset 0.
[[nodiscard]] bool copyContent(int from, int to) {
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
        // The positional calls leave both descriptors' own file positions where they were.
        ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        // A write may take only part of the block. offset moves on only when the whole block is
        // out, so offset + done is the right target position throughout.
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = ::pwrite(to, buffer.data() + done, size_t(n - done), offset + done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += w;
        }
        offset += n;
    }
}

// rename without replacing; where the file system has no RENAME_NOREPLACE, a file is moved
// by link + unlink (link fails on an existing target).
[[nodiscard]] int renameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL and ENOSYS are the answers of a file system or kernel without the flag. Other errors
    // go straight back, since callers act on EXDEV and EEXIST.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat st;
    if (::lstat(from, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from, to) != 0)
            return -1;
        if (::unlink(from) != 0) {
            // With the source still under its old name, the new link is taken back. The caller
            // gets the errno of the failed unlink, not that of the clean-up.
            int err = errno;
            ::unlink(to);
            errno = err;
            return -1;
        }
        return 0;
    }
    // Directories cannot be hard-linked, so for them the target name is looked up first. lstat
    // also counts a dangling symbolic link as an existing target.
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

// A move across file systems: copy into a temporary file beside the target, make it durable,
// put it in place, then unlink the source. Only regular files are moved this way.
[[nodiscard]] bool moveAcrossFileSystems(const std::string& from, const std::string& to,
                                         bool replace, std::string* errorText) {
    // lstat describes a symbolic link itself rather than what it points to, so links are refused
    // below along with directories and devices.
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
        setError(errorText, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // Hands back the same EXDEV that brought the caller here.
        setError(errorText, EXDEV);
        return false;
    }
    // Refuses early, before a long copy. The final rename enforces the rule again for a target
    // that turns up in the meantime.
    struct stat targetSt;
    if (!replace && ::lstat(to.c_str(), &targetSt) == 0) {
        setError(errorText, EEXIST);
        return false;
    }
    // If the name has become a symbolic link since the lstat, O_NOFOLLOW makes this open fail.
    int src = openRetry(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (src < 0) {
        setError(errorText, errno);
        return false;
    }
    std::string dir = parentOf(to);
    // Using the target's directory keeps the final rename within one file system. For
    // "/data/a.txt" the template is "/data/.a.txt.qvmove-XXXXXX"; mkostemp replaces the six X
    // characters in place, so it needs a writable, null-terminated array.
    std::string temp = dir + "/." + baseNameOf(to) + ".qvmove-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int dst = ::mkostemp(name.data(), O_CLOEXEC);
    if (dst < 0) {
        int err = errno;
        ::close(src);
        setError(errorText, err);
        return false;
    }
    temp.assign(name.data());
    bool ok = copyContent(src, dst);
    int err = ok ? 0 : errno;
    ::close(src);
    if (ok) {
        // The owner is changed before the mode because chown can clear the set-user-ID and
        // set-group-ID bits, which fchmod then puts back.
        if (geteuid() == 0 && ::fchown(dst, st.st_uid, st.st_gid) != 0) {
            // The copy keeps the mover's ownership when it cannot take the source's.
        }
        ::fchmod(dst, st.st_mode & 07777);
        // Times are set after the content, as each write would move the modification time. The
        // fsync comes last so that it covers owner, mode and times as well as data.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(dst, times);
        if (::fsync(dst) != 0) {
            ok = false;
            err = errno;
        }
    }
    // close can report a late write error. It counts only when nothing failed before, so err keeps
    // the first cause.
    if (::close(dst) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        // Until this rename the target name is untouched, so a crash during the copy leaves at
        // worst a stray temporary file.
        int rc = replace ? ::rename(temp.c_str(), to.c_str())
                         : renameNoReplace(temp.c_str(), to.c_str());
        if (rc != 0) {
            ok = false;
            err = errno;
        }
    }
    // Up to here the source has not been touched; dropping the temporary file restores the
    // starting state.
    if (!ok) {
        ::unlink(temp.c_str());
        setError(errorText, err);
        return false;
    }
    if (!syncDirectory(dir)) {
        // The new name may not survive a crash yet: removing the source now could lose both.
        setError(errorText, errno);
        return false;
    }
    if (::unlink(from.c_str()) != 0) {
        // The target is in place; the source could not be removed, so the move is not whole.
        setError(errorText, errno);
        return false;
    }
    // A source that comes back after a crash is a spare copy, not a loss.
    (void)syncDirectory(parentOf(from));
    return true;
}

} // namespace

// ---- File ----------------------------------------------------------------------------------

File::~File() {
    // Nobody is left to tell; callers that care close() first and look at the result.
    (void)close();
}

// The source ends up closed with descriptor -1, so only one of the two objects will close it.
File::File(File&& other) noexcept
    : mFd(other.mFd), mBorrowed(other.mBorrowed), mAccess(other.mAccess),
      mStatus(other.mStatus), mErrno(other.mErrno) {
    other.mFd = -1;
    other.mBorrowed = false;
    other.mAccess = Access_Read;
    other.mStatus = Status_Closed;
    other.mErrno = 0;
}

// Without the self-assignment test, close() would give up the very descriptor about to be taken
// over.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();  // as in the destructor
        mFd = other.mFd;
        mBorrowed = other.mBorrowed;
        mAccess = other.mAccess;
        mStatus = other.mStatus;
        mErrno = other.mErrno;
        other.mFd = -1;
        other.mBorrowed = false;
        other.mAccess = Access_Read;
        other.mStatus = Status_Closed;
        other.mErrno = 0;
    }
    return *this;
}

// The result never closes fd, so the owner must keep it open while this File is in use. A negative
// fd gives a closed File.
File File::borrow(int fd, Access access) {
    File f;
    f.mFd = fd;
    f.mBorrowed = true;
    f.mAccess = access;
    f.mStatus = fd >= 0 ? Status_Ok : Status_Closed;
    return f;
}

// Sorts the errno of a failed open into a status callers can act on. EISDIR, from opening a
// directory for writing, and ELOOP, which O_NOFOLLOW gives on a symbolic link, count as access
// denied.
void File::setStatusFromErrno(int err) {
    mErrno = err;
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        mStatus = Status_NotFound;
        break;
    case EEXIST:
        mStatus = Status_AlreadyExists;
        break;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
        mStatus = Status_AccessDenied;
        break;
    default:
        mStatus = Status_Error;
        break;
    }
}

// Returns false so that callers can write return fail(errno). The descriptor stays open, and errno
// is set again for those who look there instead of at the status.
bool File::fail(int err) {
    mErrno = err;
    mStatus = Status_Error;
    errno = err;
    return false;
}

// Members are filled in only after the file has been opened, locked and emptied as requested. On
// any failure the object therefore holds no descriptor, and the status tells why.
bool File::open(const std::string& path, Access access, Disposition disposition, u32 flags,
                u32 createMode) {
    (void)close();  // what was held before has nothing to do with this open
    // Emptying a file needs write access, so this pair is refused before the path is touched.
    if (disposition == Disposition_CreateAlways && access == Access_Read) {
        mStatus = Status_InvalidMode;
        mErrno = EINVAL;
        return false;
    }
    const bool exclusive = (flags & FileFlag_Exclusive) != 0;
    int oflags = accessFlags(access) | O_CLOEXEC;
    if (flags & FileFlag_NonBlocking)
        oflags |= O_NONBLOCK;
    bool truncateAfterLock = false;
    switch (disposition) {
    // O_EXCL makes the open fail if the name exists, even as a dangling symbolic link.
    case Disposition_CreateNew:
        oflags |= O_CREAT | O_EXCL;
        break;
    case Disposition_CreateAlways:
        // An exclusive open must not truncate a file another exclusive holder has open.
        oflags |= O_CREAT;
        if (exclusive)
            truncateAfterLock = true;
        else
            oflags |= O_TRUNC;
        break;
    case Disposition_OpenAlways:
        oflags |= O_CREAT;
        break;
    // Other dispositions open an existing file only; a missing one ends as Status_NotFound.
    default:
        break;
    }
    int fd = -1;
    // O_DSYNC holds each write until its data is on storage. O_DIRECT goes around the page cache
    // and usually demands aligned buffers, offsets and lengths, which the caller has to supply.
    if (flags & FileFlag_WriteThrough) {
        fd = openRetry(path.c_str(), oflags | O_DSYNC | O_DIRECT, createMode);
        if (fd < 0 && errno == EINVAL)   // no O_DIRECT on this file system (tmpfs)
            fd = openRetry(path.c_str(), oflags | O_DSYNC, createMode);
    } else {
        fd = openRetry(path.c_str(), oflags, createMode);
    }
    if (fd < 0) {
        setStatusFromErrno(errno);
        return false;
    }
    // LOCK_NB fails at once instead of waiting for the holder. The lock is advisory, so it binds
    // only those who also call flock, and it lasts until the last duplicate of this descriptor is
    // closed.
    if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (truncateAfterLock && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    mFd = fd;
    mBorrowed = false;
    mAccess = access;
    mStatus = Status_Ok;
    mErrno = 0;
    return true;
}

// Linux has released the descriptor even when close reports EINTR, so that counts as success; a
// second close could hit a number another thread has just received. Whatever the result, the
// object is closed afterwards, and closing it again returns true. A borrowed descriptor is merely
// forgotten.
bool File::close() {
    bool ok = true;
    if (mFd >= 0 && !mBorrowed) {
        if (::close(mFd) != 0 && errno != EINTR) {
            mErrno = errno;
            ok = false;
        }
    }
    mFd = -1;
    mBorrowed = false;
    mAccess = Access_Read;
    mStatus = Status_Closed;
    return ok;
}

// Writes at the descriptor's current position. True means all count bytes were accepted; after
// false, some of them may still have landed.
bool File::write(const void* data, u64 count) {
    const char* p = static_cast<const char*>(data);
    return finishTransfer(transferAll(count, true, nullptr, [&](u64 done, size_t chunk) {
        return ::write(mFd, p + done, chunk);
    }));
}

// Reaching the end of the file early is a success, so a caller that passes a null got cannot tell
// a short read from a full one.
bool File::read(void* data, u64 count, u64* got) {
    char* p = static_cast<char*>(data);
    return finishTransfer(transferAll(count, false, got, [&](u64 done, size_t chunk) {
        return ::read(mFd, p + done, chunk);
    }));
}

// Works at the given offset and neither uses nor moves the position that write() and seek() share.
bool File::writeAt(u64 offset, const void* data, u64 count) {
    const char* p = static_cast<const char*>(data);
    return finishTransfer(transferAll(count, true, nullptr, [&](u64 done, size_t chunk) {
        return ::pwrite(mFd, p + done, chunk, off_t(offset + done));
    }));
}

// In a 100-byte file, 50 bytes asked for at offset 80 give 20 from the first pread and 0 from the
// second, so the result is true with *got = 20.
bool File::readAt(u64 offset, void* data, u64 count, u64* got) {
    char* p = static_cast<char*>(data);
    return finishTransfer(transferAll(count, false, got, [&](u64 done, size_t chunk) {
        return ::pread(mFd, p + done, chunk, off_t(offset + done));
    }));
}

// Success resets the status but leaves mErrno alone, so mErrno says something about the last
// transfer only when that failed.
bool File::finishTransfer(int err) {
    if (err != 0)
        return fail(err);
    mStatus = Status_Ok;
    return true;
}

// For callers to whom a short read is an error: the end of the file before count bytes becomes
// EIO.
bool File::readFullAt(u64 offset, void* data, u64 count) {
    u64 got = 0;
    if (!readAt(offset, data, count, &got))
        return false;
    if (got != count)
        return fail(EIO);
    return true;
}

bool File::seek(u64 position) {
    if (::lseek(mFd, off_t(position), SEEK_SET) < 0)
        return fail(errno);
    mStatus = Status_Ok;
    return true;
}

// Moves the descriptor's position as well as reporting it; position may be null.
bool File::seekToEnd(u64* position) {
    off_t end = ::lseek(mFd, 0, SEEK_END);
    if (end < 0)
        return fail(errno);
    if (position)
        *position = u64(end);
    mStatus = Status_Ok;
    return true;
}

// Being const, this leaves status and mErrno alone; a failure shows in the result and errno, and
// *out is then not written.
bool File::size(u64* out) const {
    struct stat st;
    if (::fstat(mFd, &st) != 0)
        return false;
    *out = u64(st.st_size);
    return true;
}

bool File::stat(struct stat* out) const {
    return ::fstat(mFd, out) == 0;
}

// Also lengthens a file: the added range reads as zeros but has no blocks reserved, unlike with
// allocate().
bool File::truncate(u64 size) {
    if (::ftruncate(mFd, off_t(size)) != 0)
        return fail(errno);
    mStatus = Status_Ok;
    return true;
}

// Makes the file exactly size bytes long, reserving blocks when it grows. From 4096 to 10000,
// fallocate extends it and ftruncate confirms the length; from 4096 to 1000, only ftruncate runs.
// At an unchanged nonzero size neither runs.
bool File::allocate(u64 size) {
    struct stat st;
    if (::fstat(mFd, &st) != 0)
        return fail(errno);
    if (size > u64(st.st_size)) {
        if (::fallocate(mFd, 0, 0, off_t(size)) != 0) {
            if (errno != EOPNOTSUPP && errno != ENOSYS)
                return fail(errno);
            // The fallback for file systems without fallocate. It returns the error number instead
            // of setting errno, hence fail(rc).
            int rc = ::posix_fallocate(mFd, 0, off_t(size));
            if (rc != 0)
                return fail(rc);
        }
    }
    if (u64(st.st_size) != size || size == 0) {
        if (::ftruncate(mFd, off_t(size)) != 0)
            return fail(errno);
    }
    mStatus = Status_Ok;
    return true;
}

bool File::sync() {
    if (::fsync(mFd) != 0)
        return fail(errno);
    mStatus = Status_Ok;
    return true;
}

// Skips metadata that is not needed to read the data back, such as timestamps; a changed file size
// is still written.
bool File::syncData() {
    if (::fdatasync(mFd) != 0)
        return fail(errno);
    mStatus = Status_Ok;
    return true;
}

// Flushes the whole file system that holds this file, not the file alone.
bool File::syncFileSystem() {
    if (::syncfs(mFd) != 0)
        return fail(errno);
    mStatus = Status_Ok;
    return true;
}

// Hands the descriptor to a stdio stream that the caller must fclose. The File is closed
// afterwards in any case; if no stream can be made, an owned descriptor is closed too.
FILE* File::releaseToStdio() {
    if (mFd < 0)
        return nullptr;
    // With fdopen, "wb" does not truncate; the mode only has to agree with the access the
    // descriptor was opened with.
    const char* mode = mAccess == Access_Write ? "wb" : mAccess == Access_ReadWrite ? "rb+" : "rb";
    // A borrowed descriptor stays its owner's: the stream gets a duplicate.
    int fd = mBorrowed ? ::fcntl(mFd, F_DUPFD_CLOEXEC, 0) : mFd;
    // Cleared before close() so that it does not close the descriptor the stream is about to own.
    mFd = -1;
    (void)close();  // no descriptor left: only resets the state
    if (fd < 0)
        return nullptr;
    FILE* stream = ::fdopen(fd, mode);
    if (!stream)
        ::close(fd);
    return stream;
}

// ---- owner-only files ----------------------------------------------------------------------

bool isOwnerOnly(const struct stat& st) {
    // 077 covers every group and other bit: 0600 & 077 is 0 and passes, while 0640 & 077 is 040
    // and does not.
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool isOwnerOnlyFd(int fd) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && isOwnerOnly(st);
}

// Opens or creates the file, locks it, checks owner and mode, and only then empties it if asked.
// The lock is taken for every disposition. On any result but PrivateFile_Ok the File holds no
// descriptor.
int openPrivateFile(File* file, const std::string& path, File::Access access,
                    File::Disposition disposition) {
    QV_CHECK_FATAL(nullptr != file);
    (void)file->close();  // as in File::open
    if (disposition == File::Disposition_CreateAlways && access == File::Access_Read) {
        file->mStatus = File::Status_InvalidMode;
        file->mErrno = EINVAL;
        return PrivateFile_OpenFailed;
    }
    const bool creating = disposition == File::Disposition_CreateNew ||
                          disposition == File::Disposition_CreateAlways ||
                          disposition == File::Disposition_OpenAlways;
    const int base = accessFlags(access) | O_CLOEXEC | O_NOFOLLOW;
    int fd = -1;
    int err = 0;
    bool created = false;
    // The retries cover a file removed between the failed create and the open.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (creating) {
            // O_EXCL tells a file made here from one that was already present, which matters for
            // the truncation below. The umask can only remove bits from 0600.
            fd = openRetry(path.c_str(), base | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                created = true;
                break;
            }
            // An existing file sends OpenAlways and CreateAlways on to the plain open below; for
            // CreateNew it is the final answer.
            err = errno;
            if (err != EEXIST || disposition == File::Disposition_CreateNew)
                break;
        }
        // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
        fd = openRetry(path.c_str(), base | O_NONBLOCK, 0);
        if (fd >= 0) {
            // The flag was wanted for the open only; later reads and writes should block as usual.
            int fl = ::fcntl(fd, F_GETFL);
            if (fl >= 0)
                ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
            break;
        }
        // ENOENT while creating means the file vanished after the create found it, so another
        // round starts. After eight rounds the last errno is reported.
        err = errno;
        if (err != ENOENT || !creating)
            break;
    }
    if (fd < 0) {
        file->setStatusFromErrno(err);
        return PrivateFile_OpenFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        ::close(fd);
        file->fail(err);
        return PrivateFile_OpenFailed;
    }
    file->mFd = fd;
    file->mBorrowed = false;
    file->mAccess = access;
    file->mStatus = File::Status_Ok;
    file->mErrno = 0;
    // Judges the open descriptor rather than the path, so the file checked is the file used even
    // if the name now leads elsewhere.
    if (!isOwnerOnlyFd(fd)) {
        (void)file->close();  // refused whatever the close says
        return PrivateFile_NotPrivate;
    }
    // An existing file is emptied only once it is known to be ours.
    if (disposition == File::Disposition_CreateAlways && !created && ::ftruncate(fd, 0) != 0) {
        err = errno;
        (void)file->close();  // refused whatever the close says
        file->fail(err);
        return PrivateFile_OpenFailed;
    }
    return PrivateFile_Ok;
}

// Creates each missing level with mode 0700: "/a/b" tries "/a", then "/a/b". Levels that exist are
// accepted as they are; the owner and mode test applies to the full path.
bool createPrivateDirectory(const std::string& path) {
    if (path.empty())
        return false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// ---- paths, times, moves -------------------------------------------------------------------

int statPath(const std::string& path, struct stat* out) {
    return ::stat(path.c_str(), out);
}

// Negative times need a borrow because tv_nsec may not be negative: -1 divides into 0 s and -1 us,
// which becomes -1 s and 999999 us. The access time is set to the same moment.
bool setFileModificationTime(const std::string& path, i64 micros) {
    i64 sec = micros / 1000000;
    i64 rem = micros % 1000000;
    if (rem < 0) {
        rem += 1000000;
        sec -= 1;
    }
    struct timespec times[2];
    times[0].tv_sec = time_t(sec);
    times[0].tv_nsec = long(rem * 1000);
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Nanoseconds are cut to whole microseconds, so a value written by setFileModificationTime reads
// back unchanged where the file system stores that precision.
bool getFileModificationTime(const std::string& path, i64* micros) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    *micros = i64(st.st_mtim.tv_sec) * 1000000 + i64(st.st_mtim.tv_nsec / 1000);
    return true;
}

// Success is judged by whether a directory is there at the end, so one that existed before or was
// made by another process meanwhile counts. The error of the creation itself is not looked at.
bool createDirectories(const std::string& path) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(path, ec);
    if (boost::filesystem::is_directory(path, ec))
        return true;
    QV_LOG_ERROR("Could not create directory: %s.", path.c_str());
    return false;
}

// A symbolic link to a directory is no directory to lstat, so the link itself is unlinked.
bool deleteFile(const std::string& path) {
    struct stat st;
    // Directories are removed by removeDirectory only.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

// rmdir refuses a directory that still has entries.
bool removeDirectory(const std::string& path) {
    return ::rmdir(path.c_str()) == 0;
}

namespace {
// Opens `path`, runs `call` on the descriptor, closes it; errno is the call's on failure.
bool onOpened(const std::string& path, int flags, int (*call)(int)) {
    int fd = openRetry(path.c_str(), flags | O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = call(fd) == 0;
    int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}
} // namespace

// A directory's fsync makes its names durable: creations, renames and removals in it. Syncing a
// file does not guarantee that for its name.
bool syncDirectory(const std::string& path) {
    return onOpened(path, O_DIRECTORY, ::fsync);
}

bool syncFileSystem(const std::string& path) {
    return onOpened(path, O_NOFOLLOW, ::syncfs);
}

// Replaces an existing target. A false result after a cross-file-system copy can mean that the
// target is already in place and the source still exists.
bool moveFile(const std::string& from, const std::string& to, std::string* errorText) {
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    int err = errno;
    if (err == EXDEV)
        return moveAcrossFileSystems(from, to, true, errorText);
    setError(errorText, err);
    return false;
}

bool moveFileNoReplace(const std::string& from, const std::string& to, std::string* errorText) {
    if (renameNoReplace(from.c_str(), to.c_str()) == 0)
        return true;
    int err = errno;
    if (err == EXDEV)
        return moveAcrossFileSystems(from, to, false, errorText);
    setError(errorText, err);
    return false;
}

// Tries the plain move first and sets the old target aside only if it is in the way. An existing
// backup is replaced. If the second attempt fails, the old target remains under the backup name
// and is not moved back.
bool moveFileWithBackup(const std::string& from, const std::string& to,
                        const std::string& backup, std::string* errorText) {
    // The first attempt's message is held back, so errorText stays untouched when a later step
    // succeeds.
    std::string text;
    if (moveFileNoReplace(from, to, &text))
        return true;
    int err = errno;
    // These three are treated as an occupied target; any other errno ends the move with the target
    // left alone.
    if (err != EEXIST && err != ENOTEMPTY && err != EACCES) {
        if (errorText)
            *errorText = text;
        errno = err;
        return false;
    }
    if (!moveFile(to, backup, errorText))
        return false;
    return moveFileNoReplace(from, to, errorText);
}

DirectoryMover::~DirectoryMover() {
    for (Held* held : {&mFrom, &mTo})
        if (held->fd >= 0)
            (void)::close(held->fd);
}

// Splits path and returns a descriptor for its directory, reusing the held one while the directory
// text stays the same. "/q/in/a1" gives "/q/in" and name "a1". name points into path, which must
// outlive its use. Paths without a slash, or with their only slash in front, return -1.
int DirectoryMover::directory(Held& held, const std::string& path, const char** name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return -1;
    *name = path.c_str() + slash + 1;
    const std::string_view dir(path.data(), slash);
    if (held.fd >= 0 && dir == held.path)
        return held.fd;
    if (held.fd >= 0)
        (void)::close(held.fd);
    held.path.assign(dir);
    // O_PATH suffices for a base of renameat2 and needs no read permission on the directory. If
    // the open fails, fd is negative, so the next call tries again despite the matching path.
    held.fd = ::open(held.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return held.fd;
}

// A run of moves between the same two directories reuses both descriptors, so the kernel resolves
// just the last names. There is no copying fallback: an EXDEV comes back as false.
bool DirectoryMover::move(const std::string& from, const std::string& to, bool replace) {
    const char* fromName = nullptr;
    const char* toName = nullptr;
    const int fromDir = directory(mFrom, from, &fromName);
    const int toDir = directory(mTo, to, &toName);
    if (fromDir < 0 || toDir < 0)
        return false;
    return ::renameat2(fromDir, fromName, toDir, toName, replace ? 0 : RENAME_NOREPLACE) == 0;
}

void initPathLocale() {}

// ---- MappedFile ----------------------------------------------------------------------------

void setMappedViewHooks(const MappedViewHooks& hooks) {
    // The two are stored one after the other. A view mapped before this call is still reported to
    // onUnmap when it goes.
    sOnMap.store(hooks.onMap);
    sOnUnmap.store(hooks.onUnmap);
}

MappedFile::~MappedFile() {
    // Nobody is left to tell; callers that care unmap() first and look at the result.
    (void)unmap();
}

// The view pointer is cleared in the source so that only the new object unmaps it; the address
// itself stays valid across the move.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : mFile(std::move(other.mFile)), mSize(other.mSize), mView(other.mView),
      mWritable(other.mWritable) {
    other.mSize = 0;
    other.mView = nullptr;
    other.mWritable = false;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        (void)unmap();  // as in the destructor
        mFile = std::move(other.mFile);
        mSize = other.mSize;
        mView = other.mView;
        mWritable = other.mWritable;
        other.mSize = 0;
        other.mView = nullptr;
        other.mWritable = false;
    }
    return *this;
}

// Takes over file and closes it on every failure. Size 0 means the whole file: with 8192 bytes, 0
// maps 8192, 4096 maps the first half, and 9000 fails with EINVAL. Keeping the File also keeps any
// flock it holds until unmap().
bool MappedFile::map(File file, bool writable, u64 size) {
    (void)unmap();  // what was mapped before has nothing to do with this map
    mFile = std::move(file);
    u64 fileSize = 0;
    // A view must lie inside the file: pages past its end would fault on first touch.
    if (!mFile.isOpen() || !mFile.size(&fileSize) || fileSize == 0 ||
        (size != 0 && size > fileSize)) {
        (void)mFile.close();  // the map fails whatever the close says
        errno = EINVAL;
        return false;
    }
    u64 length = size != 0 ? size : fileSize;
    // MAP_SHARED carries changes through to the file. A writable view needs a file opened for
    // reading and writing, otherwise mmap refuses.
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    void* view = ::mmap(nullptr, size_t(length), prot, MAP_SHARED, mFile.fd(), 0);
    if (view == MAP_FAILED) {
        int err = errno;
        (void)mFile.close();  // the map fails whatever the close says
        errno = err;
        return false;
    }
    mView = view;
    mSize = length;
    mWritable = writable;
    // Loaded once into a local, so the pointer tested is the pointer called even if the hooks
    // change meanwhile.
    if (auto hook = sOnMap.load())
        hook(mView, mSize);
    return true;
}

// MS_SYNC waits until the changed pages have been written out. Without a view the result is false.
bool MappedFile::flush() {
    if (!mView)
        return false;
    return ::msync(mView, size_t(mSize), MS_SYNC) == 0;
}

// The hook runs before munmap, while the addresses still belong to this view. A failed step does
// not stop the later ones; the object always ends empty, and a second call returns true.
bool MappedFile::unmap() {
    bool ok = true;
    if (mView) {
        if (auto hook = sOnUnmap.load())
            hook(mView, mSize);
        if (::munmap(mView, size_t(mSize)) != 0)
            ok = false;
    }
    mView = nullptr;
    mSize = 0;
    mWritable = false;
    if (mFile.isOpen() && !mFile.close())
        ok = false;
    return ok;
}

} // namespace w4

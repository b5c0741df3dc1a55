// The platform file layer: `w4::File`, an owner of one file descriptor with explicit access,
// disposition and status codes; owner-only private files; file times in microseconds since
// 1970; moves with and without replacement (across file systems by copy); directory helpers;
// and `w4::MappedFile`, a whole-file memory mapping.
//
// Paths are UTF-8 POSIX paths. Nothing here throws; results are bool, a status, a result code
// or an error text. Objects are used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "arch/types.h"

namespace w4 {

// Owns one descriptor (or borrows one that someone else closes). Movable, not copyable; the
// destructor closes. Exclusive opens hold flock(LOCK_EX) for the descriptor's lifetime, so a
// second exclusive open of the same file fails while the first is open (shared opens take no
// lock and are not stopped by it).
class File {
public:
    enum Access : u32 {
        Access_Read = 1,
        Access_Write = 2,
        Access_ReadWrite = 3,
    };
    enum Disposition : u32 {
        Disposition_CreateNew = 0,     // fails when the file exists
        Disposition_CreateAlways = 1,  // creates or truncates; refused with Access_Read
        Disposition_OpenExisting = 2,
        Disposition_OpenAlways = 3,    // opens, creating when missing
    };
    enum Flags : u32 {
        FileFlag_Exclusive = 1,        // flock(LOCK_EX | LOCK_NB) on the open descriptor
        FileFlag_WriteThrough = 2,     // O_DSYNC, and O_DIRECT where the file system has it
        // O_NONBLOCK: a FIFO or device at the path cannot hold the open up. It stays set on the
        // descriptor (reads of regular files ignore it); callers check what they opened.
        FileFlag_NonBlocking = 4,
    };
    enum Status : u32 {
        Status_Ok = 0,
        Status_NotFound = 1,
        Status_AlreadyExists = 2,
        Status_AccessDenied = 3,
        Status_InvalidMode = 4,
        Status_Error = 5,              // also a sharing violation (exclusive lock held)
        Status_Closed = 6,
    };

    // Creation mode of new files when the caller gives none (the umask applies).
    static constexpr u32 DEFAULT_CREATE_MODE = 0666;

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // A File over a descriptor that stays its owner's: close() leaves it open.
    static File borrow(int fd, Access access);

    // Closes what was held, then opens. `createMode` is the mode of a file this call creates.
    // Symbolic links are followed; openPrivateFile is for files that must not be reached
    // through one.
    [[nodiscard]] bool open(const std::string& path, Access access, Disposition disposition,
                            u32 flags = 0, u32 createMode = DEFAULT_CREATE_MODE);
    // Closes unless borrowed; true when nothing was open, when borrowed, or close() succeeded.
    [[nodiscard]] bool close();

    // Writes all bytes at the current position (in pieces the system accepts, retrying short
    // writes). A count of 0 is true. Safe in a signal handler (no allocation).
    [[nodiscard]] bool write(const void* data, u64 count);
    // Reads up to count bytes at the current position; *got is the count read (0 at the end).
    [[nodiscard]] bool read(void* data, u64 count, u64* got);
    // Positioned forms: the file position does not move.
    [[nodiscard]] bool writeAt(u64 offset, const void* data, u64 count);
    [[nodiscard]] bool readAt(u64 offset, void* data, u64 count, u64* got);
    // Reads exactly count bytes at offset; false on a short read.
    [[nodiscard]] bool readFullAt(u64 offset, void* data, u64 count);

    [[nodiscard]] bool seek(u64 position);
    [[nodiscard]] bool seekToEnd(u64* position = nullptr);
    [[nodiscard]] bool size(u64* out) const;
    [[nodiscard]] bool truncate(u64 size);
    // Reserves disk space for `size` bytes and sets the file size to it (fallocate, or
    // posix_fallocate where the file system has no fallocate).
    [[nodiscard]] bool allocate(u64 size);
    [[nodiscard]] bool sync();       // fsync
    [[nodiscard]] bool syncData();   // fdatasync
    [[nodiscard]] bool syncFileSystem();  // syncfs: every file of the file system holding it
    [[nodiscard]] bool stat(struct stat* out) const;

    // Hands the descriptor over to a stdio stream ("rb", "wb" or "rb+" by access). The File
    // gives up the descriptor in every case and is left closed. Null when closed or when the
    // stream cannot be made.
    [[nodiscard]] FILE* releaseToStdio();

    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }
    bool borrowed() const { return mBorrowed; }
    u32 access() const { return mAccess; }
    u32 status() const { return mStatus; }
    // errno of the last failed operation (0 when none failed).
    int lastError() const { return mErrno; }

private:
    friend int openPrivateFile(File* file, const std::string& path, Access access,
                               Disposition disposition);
    bool fail(int err);
    // Status and errno after a read or write loop that ended with `err` (0: success).
    [[nodiscard]] bool finishTransfer(int err);
    void setStatusFromErrno(int err);

    int mFd = -1;
    bool mBorrowed = false;
    u32 mAccess = Access_Read;
    u32 mStatus = Status_Closed;
    int mErrno = 0;
};

// Results of openPrivateFile.
enum PrivateFileResult : int {
    PrivateFile_Ok = 0,
    PrivateFile_NoIdentity = 1,    // the process identity could not be had
    PrivateFile_OpenFailed = 2,    // the File's status says why
    PrivateFile_NotPrivate = 3,    // the file is not owner-only; it has been closed
};

// Opens a file that only the process's effective user can use, always exclusive and never
// through a symbolic link. New files are created with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600.
// Every opened file (also one just created) is verified with isOwnerOnly; an existing file is
// truncated for Disposition_CreateAlways only after it passed. A symbolic link at the path
// fails the open (status Status_AccessDenied).
[[nodiscard]] int openPrivateFile(File* file, const std::string& path, File::Access access,
                                  File::Disposition disposition);

// A regular file owned by the effective uid with no group or other permission bits.
bool isOwnerOnly(const struct stat& st);
bool isOwnerOnlyFd(int fd);

// Creates a directory (and missing parents) with mode 0700 for the directories it makes, and
// checks that the final directory is a directory owned by the effective uid without group or
// other bits. Refuses a symbolic link in place of the final directory.
[[nodiscard]] bool createPrivateDirectory(const std::string& path);

// stat(2) of the path; its result (0 or -1 with errno).
[[nodiscard]] int statPath(const std::string& path, struct stat* out);

// Last-access and last-write times, microseconds since 1970 (utimensat / stat).
[[nodiscard]] bool setFileModificationTime(const std::string& path, i64 micros);
[[nodiscard]] bool getFileModificationTime(const std::string& path, i64* micros);

// Creates the directory and its missing parents; true when it exists afterwards. Logs
// "Could not create directory: %s." at ERROR on failure.
[[nodiscard]] bool createDirectories(const std::string& path);
[[nodiscard]] bool deleteFile(const std::string& path);
[[nodiscard]] bool removeDirectory(const std::string& path);   // must be empty
// fsync of a directory, so that a rename or create in it is durable.
[[nodiscard]] bool syncDirectory(const std::string& path);
// syncfs of the file system holding `path` (a file or a directory): everything written to it so
// far is on disk, in one call for any number of files. errno says why on failure.
[[nodiscard]] bool syncFileSystem(const std::string& path);

// Moves replacing the target (rename). Across file systems a regular file is copied into a
// temporary file beside the target, fsynced, renamed over the target, and the source is then
// unlinked. On failure *errorText (may be null) gets systemErrorText of the errno.
[[nodiscard]] bool moveFile(const std::string& from, const std::string& to, std::string* errorText);
// The same, failing when the target exists (renameat2 RENAME_NOREPLACE, or link+unlink where
// the file system has no RENAME_NOREPLACE).
[[nodiscard]] bool moveFileNoReplace(const std::string& from, const std::string& to,
                                     std::string* errorText);
// Moves without replacing; when the target exists (or access is denied), moves the current
// target to `backup` (replacing an older backup) and tries again.
[[nodiscard]] bool moveFileWithBackup(const std::string& from, const std::string& to,
                                      const std::string& backup, std::string* errorText);

// Moves between directories held open (O_PATH), each looked up once for a run of moves in
// the same two directories instead of twice per move. A failed move (errno set), a directory
// that cannot be opened and a move across file systems are left to the path functions above.
class DirectoryMover {
public:
    DirectoryMover() = default;
    ~DirectoryMover();
    DirectoryMover(const DirectoryMover&) = delete;
    DirectoryMover& operator=(const DirectoryMover&) = delete;

    // rename(from, to), or with replace false renameat2 RENAME_NOREPLACE.
    [[nodiscard]] bool move(const std::string& from, const std::string& to, bool replace);

private:
    struct Held {
        std::string path;
        int fd = -1;
    };
    // The descriptor of the directory part of `path` (up to its last '/'), -1 on failure;
    // *name is what follows that '/'.
    static int directory(Held& held, const std::string& path, const char** name);

    Held mFrom;
    Held mTo;
};

// Narrow paths are UTF-8 bytes on Linux already; kept so that the program entry has one place
// to set the path locale up.
void initPathLocale();

// A whole-file memory mapping. Movable, not copyable; the destructor unmaps and closes.
// A fault on the view (the file shrunk underneath) raises SIGBUS; MappedViewHooks below let a
// fault handler know which address ranges are views.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Unmaps what was mapped and takes the File over. Maps `size` bytes from offset 0 (0 maps
    // the whole file), writable or read-only. On failure the File is closed (unless borrowed).
    [[nodiscard]] bool map(File file, bool writable, u64 size = 0);
    // msync of the view (MS_SYNC).
    [[nodiscard]] bool flush();
    // Unmaps the view and closes the File; false when any step failed.
    [[nodiscard]] bool unmap();

    void* view() const { return mView; }
    u64 size() const { return mSize; }
    bool isMapped() const { return mView != nullptr; }
    const File& file() const { return mFile; }

private:
    File mFile;
    u64 mSize = 0;
    void* mView = nullptr;
    bool mWritable = false;
};

// Seam for the SIGBUS handling of mapped views: called with every view that is mapped and
// unmapped, so that a later fault handler can tell a fault in a view from a crash. The hooks
// run on the mapping thread and must not block; null (the default) means no hook.
struct MappedViewHooks {
    void (*onMap)(void* view, u64 size) = nullptr;
    void (*onUnmap)(void* view, u64 size) = nullptr;
};
void setMappedViewHooks(const MappedViewHooks& hooks);

} // namespace w4

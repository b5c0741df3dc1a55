/*
 * Carries out file operations on the server's local disk: stat, listing, disk usage, creation,
 * removal and moving, and turns listings into JSON. Callers pass paths that are already resolved;
 * system calls use the resolved form, while most error texts name the input form. A listing starts
 * with a stat of the path itself, and only a directory that is not asked for stat alone goes on to
 * a one-level walk that describes and optionally hashes its entries. Results land in a
 * FileListing, which the writer at the end emits as an array or as packed text. Functions report
 * failure through their return value plus an optional error string, and long loops poll an
 * optional abort flag.
 */
#include "server/files/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <random>

#include <boost/filesystem/operations.hpp>

#include "arch/base64.h"
#include "arch/byteorder.h"
#include "arch/crypto.h"
#include "arch/directory.h"
#include "arch/errortext.h"
#include "arch/file.h"
#include "arch/jsonwriter.h"
#include "arch/textconvert.h"
#include "server/manifests/syncfoldermanager.h"
#include "server/users/sharedtokenmanager.h"

namespace vq {

namespace fs = boost::filesystem;

namespace {

// Only these bits make listDirectory allocate a read buffer and hash files; a request with none of
// them set lists without opening any file.
constexpr u32 HASHING_TYPES = HashType_MD5 | HashType_S3;
// Must stay a multiple of 4: makeFile fills a piece in 4-byte words, and only the last, shorter
// piece may end inside a word.
constexpr size_t RANDOM_PIECE_SIZE = 2048;

// A null flag means the operation cannot be cancelled. Relaxed order is enough because the flag is
// only polled and no other data is read on the strength of it.
bool aborted(const std::atomic<bool>* abortFlag) {
    return abortFlag && abortFlag->load(std::memory_order_relaxed);
}

// A null error means the caller does not want the text; the outcome is still told by the return
// value.
void setError(std::string* error, std::string text) {
    if (error)
        *error = std::move(text);
}

// "/a/b/" names b, as "/a/b" does; "/" stays.
fs::path withoutTrailingSeparator(const fs::path& p) {
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text);
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Received part files and backups: the extension runs from the last dot that is not the first
// character.
bool isTransferArtifact(const char* name) {
    // With the last dot deciding, "a.qorpart_1" is an artifact, while "a.qorpart_1.txt" is an
    // ordinary file, and so is ".qorpart_1", whose only dot is the first character.
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name)
        return false;
    return std::strncmp(dot, ".qorpart_", 9) == 0 || std::strncmp(dot, ".qorbak_", 8) == 0;
}

// Example: 1.5 seconds before 1970 is stored as tv_sec -2 with tv_nsec 500000000, and comes out as
// -1.
i64 truncatedSeconds(const struct timespec& t) {
    // tv_sec rounds down; before 1970 a fraction must round toward zero instead.
    return (t.tv_sec < 0 && t.tv_nsec > 0) ? i64(t.tv_sec) + 1 : i64(t.tv_sec);
}

// Type bits, size, times and access from a status; feature bits for directories.
void describe(const struct stat& st, const std::string& displayPath, FileListing::Entry& e) {
    // Bits are added with |=, so a link bit set earlier by the caller survives. Sockets, FIFOs and
    // devices match neither branch and gain no type bit, which walkOneLevel uses to leave them
    // out.
    if (S_ISDIR(st.st_mode)) {
        e.type |= FileListing::Type_Directory;
        if (isTokenSharedPath(displayPath))
            e.feature |= FileListing::Feature_TokenShared;
        if (isSyncFolderPath(displayPath))
            e.feature |= FileListing::Feature_SyncFolder;
    } else if (S_ISREG(st.st_mode)) {
        e.type |= FileListing::Type_File;
        e.size = static_cast<u64>(st.st_size);
    }
    e.mtime = truncatedSeconds(st.st_mtim);
    // Built from the truncated seconds, so the microsecond value carries no fraction of a second.
    e.mtimeus = static_cast<u64>(e.mtime) * 1000000u;
    // Only the owner's permission bits are kept: mode 0640 gives 6, mode 0755 gives 7.
    e.access = (st.st_mode >> 6) & 7;
}

// Vanished is kept apart from Failed so that an entry deleted between readdir and the status call
// is skipped, while any other error ends the whole listing.
enum EntryResult {
    Entry_Listed,
    Entry_Vanished,
    Entry_Failed,
};

// One entry of an open directory: the link status first, then the status through a link.
// d_type spares the first status of everything but links and unknown types.
EntryResult statDirectoryEntry(int dirFd, const struct dirent& d, const std::string& fullPath,
                               FileListing::Entry& e) {
    // The conversion serves only as a validity check. A name that is not valid UTF-8 fails the
    // entry, and with it the whole listing.
    bool valid = false;
    (void)w4::utf8ToUtf16(d.d_name, std::strlen(d.d_name), &valid);
    if (!valid)
        return Entry_Failed;
    e.name = d.d_name;

    struct stat linkStatus;
    // Remembers that the unknown-type branch has already fetched the link status, so that it is
    // not fetched twice.
    bool haveLinkStatus = false;
    bool isLink = d.d_type == DT_LNK;
    if (d.d_type == DT_UNKNOWN) {
        if (::fstatat(dirFd, d.d_name, &linkStatus, AT_SYMLINK_NOFOLLOW) != 0)
            return w4::isNotFoundError(errno) ? Entry_Vanished : Entry_Failed;
        haveLinkStatus = true;
        isLink = S_ISLNK(linkStatus.st_mode);
    }
    struct stat st;
    if (!isLink) {
        if (!haveLinkStatus && ::fstatat(dirFd, d.d_name, &linkStatus, AT_SYMLINK_NOFOLLOW) != 0)
            return w4::isNotFoundError(errno) ? Entry_Vanished : Entry_Failed;
        describe(linkStatus, fullPath, e);
        return Entry_Listed;
    }
    e.type |= FileListing::Type_SymbolicLink;
    // Flags 0 follow the link, so a working link gets the type, size and times of its target on
    // top of the link bit.
    if (::fstatat(dirFd, d.d_name, &st, 0) == 0) {
        describe(st, fullPath, e);
        return Entry_Listed;
    }
    // A link whose target is missing, or that loops, is listed as a bare link with its own
    // times.
    const int err = errno;
    if (!w4::isNotFoundError(err) && err != ELOOP)
        return Entry_Failed;
    if (!haveLinkStatus && ::fstatat(dirFd, d.d_name, &linkStatus, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!w4::isNotFoundError(errno))
            return Entry_Failed;
        // The link itself disappeared between the two calls; the bit set above is taken back so
        // that the entry describes nothing.
        e.type = 0;
        return Entry_Vanished;
    }
    e.mtime = truncatedSeconds(linkStatus.st_mtim);
    e.mtimeus = static_cast<u64>(e.mtime) * 1000000u;
    e.access = (linkStatus.st_mode >> 6) & 7;
    return Entry_Listed;
}

// The directory's entries; false on any failure to read or describe one.
bool walkOneLevel(const ResolvedPath& path, const std::atomic<bool>* abortFlag, u32 hashTypes,
                  u8* buffer, FileListing& listing, std::string* error) {
    const std::string failed = "File operation failed: " + path.input.string();
    w4::DirectoryHandle dir = w4::openDirectoryAt(AT_FDCWD, path.resolved.c_str(), true);
    if (!dir) {
        setError(error, failed);
        return false;
    }
    // The descriptor belongs to the directory handle and must not be closed here. Statuses taken
    // relative to it stay within the directory that was opened, even if its path is renamed
    // meanwhile.
    const int fd = ::dirfd(dir.get());
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Clearing it first is what tells the two apart.
        errno = 0;
        const struct dirent* d = ::readdir(dir.get());
        if (!d) {
            if (errno != 0) {
                setError(error, failed);
                return false;
            }
            return true;
        }
        if (isDotOrDotDot(d->d_name) || isTransferArtifact(d->d_name))
            continue;
        const fs::path full = path.resolved / d->d_name;
        FileListing::Entry e;
        const EntryResult result = statDirectoryEntry(fd, *d, full.string(), e);
        if (result == Entry_Failed) {
            setError(error, failed);
            return false;
        }
        // Type 0 means neither file, directory nor link, such as a socket; it is left out without
        // an error.
        if (result == Entry_Listed && e.type != 0) {
            // A link to a regular file also has the file bit, so its target is hashed. A null
            // buffer means no hashing was asked for.
            if ((e.type & FileListing::Type_File) && buffer)
                e.hash = computeFileHash(full.string(), hashTypes, abortFlag, buffer);
            listing.entries.push_back(std::move(e));
        }
        // Checked after the entry, so an abort raised during a long hash is noticed before the
        // next one begins. Entries already added stay in the listing, but the result is false.
        if (aborted(abortFlag)) {
            setError(error, "Operation canceled");
            return false;
        }
    }
}

// Escapes the field separator, line breaks and the backslash itself, so a raw '|' or newline in
// the packed text is always structure. The name a|b becomes a\|b.
void appendPacked(std::string& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '|': out += "\\|"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
}

// Removes everything below an open directory. Entries created while it runs are met by a
// further pass; a directory that keeps filling up is left for rmdir to refuse.
int removeContents(w4::DirectoryHandle top, u64* removed) {
    struct Level {
        w4::DirectoryHandle dir;
        std::string name;     // in the parent
        bool removedAny = false;
        int passes = 0;
    };
    constexpr int MAX_PASSES = 8;
    std::vector<Level> stack;
    stack.push_back(Level{std::move(top), std::string()});
    while (!stack.empty()) {
        // This reference dies with any push or pop on the stack, which is why each of those is the
        // last use of it in a round.
        Level& level = stack.back();
        const int fd = ::dirfd(level.dir.get());
        errno = 0;
        const struct dirent* d = ::readdir(level.dir.get());
        if (!d) {
            if (errno != 0)
                return errno;
            // A pass that met entries is followed by another, up to 8 in total. A directory with
            // three files is read twice: the first pass removes them, the second finds nothing and
            // ends. An empty directory is read once.
            if (level.removedAny && ++level.passes < MAX_PASSES) {
                level.removedAny = false;
                ::rewinddir(level.dir.get());
                continue;
            }
            // Taken out before the pop destroys the level; the parent, then on top, needs it to
            // remove the emptied directory.
            const std::string name = std::move(level.name);
            stack.pop_back();
            if (stack.empty())
                return 0;
            if (::unlinkat(::dirfd(stack.back().dir.get()), name.c_str(), AT_REMOVEDIR) != 0 &&
                errno != ENOENT)
                return errno;
            ++*removed;
            continue;
        }
        if (isDotOrDotDot(d->d_name))
            continue;
        level.removedAny = true;
        // An entry of unknown type is tried as a file first. If it is a directory, unlinkat
        // refuses with EISDIR and control falls through to opening it.
        if (d->d_type != DT_DIR) {
            if (::unlinkat(fd, d->d_name, 0) == 0) {
                ++*removed;
                continue;
            }
            if (errno == ENOENT)
                continue;
            if (errno != EISDIR)
                return errno;
        }
        // O_NOFOLLOW: a link put in place of the directory is removed, not entered.
        w4::DirectoryHandle child = w4::openDirectoryAt(fd, d->d_name, false);
        if (!child) {
            if (errno == ENOENT)
                continue;
            // ENOTDIR or ELOOP means the name no longer stands for a real directory, so it is
            // unlinked like a file.
            if (errno != ENOTDIR && errno != ELOOP)
                return errno;
            if (::unlinkat(fd, d->d_name, 0) == 0)
                ++*removed;
            else if (errno != ENOENT)
                return errno;
            continue;
        }
        std::string name = d->d_name;
        stack.push_back(Level{std::move(child), std::move(name)});
    }
    return 0;
}

// errno of the first failure, 0 on success; *removed counts what went.
int removeTree(const std::string& path, u64* removed) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return w4::isNotFoundError(errno) ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0)
            return w4::isNotFoundError(errno) ? 0 : errno;
        ++*removed;
        return 0;
    }
    w4::DirectoryHandle dir = w4::openDirectoryAt(AT_FDCWD, path.c_str(), false);
    if (!dir)
        return errno;
    if (const int err = removeContents(std::move(dir), removed))
        return err;
    if (::rmdir(path.c_str()) != 0)
        return w4::isNotFoundError(errno) ? 0 : errno;
    ++*removed;
    return 0;
}

} // namespace

// stat follows links, so the entry describes the target and gains no link bit. The name comes from
// the input path, as the resolved one may end differently.
bool statPathEntry(const ResolvedPath& path, FileListing::Entry& entry, std::string* error) {
    struct stat st;
    if (::stat(path.resolved.c_str(), &st) != 0) {
        setError(error, "Failed to get status of path: " + w4::systemErrorText(errno) + ": \"" +
                            path.input.string() + "\"");
        return false;
    }
    entry.name = withoutTrailingSeparator(path.input).filename().string();
    describe(st, path.displayString(), entry);
    return true;
}

// A file, or a directory with statOnly, gives its parent as the listing path and itself as the
// single entry: "/a/b.txt" yields path "/a" and entry "b.txt". A full listing has the directory as
// path and its children as entries.
bool listDirectory(const ResolvedPath& path, bool statOnly, const std::atomic<bool>* abortFlag,
                   u32 hashTypes, FileListing& listing, std::string* error) {
    FileListing::Entry self;
    if (!statPathEntry(path, self, error))
        return false;
    try {
        // Doubles as the switch for hashing: it stays null unless a hashing type is requested, and
        // one buffer then serves every file.
        std::unique_ptr<u8[]> buffer;
        if (hashTypes & HASHING_TYPES)
            buffer = std::make_unique_for_overwrite<u8[]>(FILE_HASH_BUFFER_SIZE);
        if (self.type & (FileListing::Type_File | FileListing::Type_SymbolicLink)) {
            listing.path = withoutTrailingSeparator(path.input).parent_path();
            if (buffer)
                self.hash = computeFileHash(path.resolved.string(), hashTypes, abortFlag,
                                            buffer.get());
            listing.entries.push_back(std::move(self));
            return true;
        }
        // Anything else, such as a socket or device, succeeds with no entry added and the listing
        // path unchanged.
        if (!(self.type & FileListing::Type_Directory))
            return true;
        if (statOnly) {
            listing.path = withoutTrailingSeparator(path.input).parent_path();
            listing.entries.push_back(std::move(self));
            return true;
        }
        listing.path = path.input;
        return walkOneLevel(path, abortFlag, hashTypes, buffer.get(), listing, error);
    } catch (const std::exception&) {
        setError(error, "File operation failed: " + path.input.string());
        return false;
    }
}

bool listRoots(const User& user, FileListing& listing, std::string* error) {
    std::vector<std::string> texts;
    if (!user.isSandboxed()) {
        texts.emplace_back("/");
    } else {
        // An unnamed root shows as "/", one named docs as "docs:/".
        for (const auto& [name, root] : user.getRoots())
            texts.push_back(name.empty() ? std::string("/") : name + ":/");
    }
    std::vector<FileListing::Entry> entries;
    entries.reserve(texts.size());
    for (const std::string& text : texts) {
        FileListing::Entry e;
        ResolvedPath path{fs::path(text)};
        CanonicalPathCache cache;
        // A root that cannot be resolved or read is still listed, with just its name and the root
        // bit, and the function still returns true; error may then hold a text all the same.
        if (user.resolvePath(path, error, &cache, false, false)) {
            if (path.storageType() == PathType_File) {
                (void)statPathEntry(path, e, error);
            } else {
                // The resolved form of an S3 root is a key, not a local path.
                struct stat dir{};
                dir.st_mode = S_IFDIR;
                describe(dir, path.displayString(), e);
            }
        }
        // Set last because statPathEntry fills in the name with the path's final component.
        e.name = text;
        e.type |= FileListing::Type_Root;
        entries.push_back(std::move(e));
    }
    listing.entries = std::move(entries);
    return true;
}

// Adds up file lengths, not allocated blocks. A path that cannot be read by stat, or is neither
// file nor directory, counts as 0 and succeeds. After a cancel, total holds the partial sum.
bool computeDiskUsage(const ResolvedPath& path, const std::atomic<bool>* abortFlag, u64& total,
                      std::string* error) {
    total = 0;
    struct stat st;
    if (::stat(path.resolved.c_str(), &st) != 0)
        return true;
    if (S_ISREG(st.st_mode)) {
        total = static_cast<u64>(st.st_size);
        return true;
    }
    if (!S_ISDIR(st.st_mode))
        return true;
    w4::DirectoryHandle top = w4::openDirectoryAt(AT_FDCWD, path.resolved.c_str(), true);
    if (!top) {
        setError(error, "Failed to iterate over directory: " + w4::systemErrorText(errno) +
                            ": \"" + path.input.string() + "\"");
        return false;
    }
    std::vector<w4::DirectoryHandle> stack;
    stack.push_back(std::move(top));
    while (!stack.empty()) {
        DIR* dir = stack.back().get();
        const struct dirent* d = ::readdir(dir);
        if (!d) {
            // A directory that cannot be read further is counted as far as it was read.
            stack.pop_back();
            continue;
        }
        if (isDotOrDotDot(d->d_name))
            continue;
        const int fd = ::dirfd(dir);
        // Judged on the entry itself, not through a link: linked directories are not entered, so a
        // link back to a parent cannot make the walk endless.
        bool isDirectory = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
            struct stat own;
            isDirectory = ::fstatat(fd, d->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISDIR(own.st_mode);
        }
        struct stat entry;
        // This status follows links, so a link to a regular file adds the size of its target.
        // Entries that fail here, such as dangling links, are skipped.
        if (::fstatat(fd, d->d_name, &entry, 0) != 0)
            continue;
        if (S_ISREG(entry.st_mode))
            total += static_cast<u64>(entry.st_size);
        if (aborted(abortFlag)) {
            setError(error, "Operation canceled");
            return false;
        }
        if (isDirectory) {
            w4::DirectoryHandle child = w4::openDirectoryAt(fd, d->d_name, false);
            if (child)
                stack.push_back(std::move(child));
        }
    }
    return true;
}

// Without modifyExisting, a regular file already at the path is success and keeps its content;
// size and fillRandom are then ignored. With it, the old content is dropped.
bool makeFile(const std::string& path, u64 size, bool fillRandom, bool modifyExisting,
              std::string* error) {
    // The path was resolved inside the sandbox: O_NOFOLLOW keeps a link planted there since
    // from leading out of it. Non-blocking: a FIFO at the path fails below instead of holding
    // the thread.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                      (modifyExisting ? O_TRUNC : O_EXCL);
    const int fd = ::open(path.c_str(), flags, w4::File::DEFAULT_CREATE_MODE);
    if (fd < 0) {
        int err = errno;
        if (!modifyExisting && err == EEXIST) {
            // Only an existing file counts as made; a link, directory or FIFO in its place
            // does not.
            struct stat st;
            const bool present = ::lstat(path.c_str(), &st) == 0;
            if (present && S_ISREG(st.st_mode))
                return true;
            err = present && S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
        }
        setError(error, w4::systemErrorText(err));
        return false;
    }
    // Borrowed, so closing stays with this function: the failure helper closes on errors, and the
    // success path closes below where the result can be checked.
    w4::File file = w4::File::borrow(fd, w4::File::Access_Write);
    auto fail = [&](int err) {
        setError(error, w4::systemErrorText(err));
        (void)::close(fd);
        return false;
    };
    if (!file.truncate(size))
        return fail(file.lastError());
    if (fillRandom && size > 0) {
        u32 seed = 0;
        if (!systemRandomBytes(&seed, sizeof seed))
            return fail(errno);
        std::mt19937 generator(seed);
        u8 piece[RANDOM_PIECE_SIZE];
        // Written in pieces: a size of 5000 goes out as 2048, 2048 and 904 bytes.
        for (u64 offset = 0; offset < size;) {
            const size_t count =
                static_cast<size_t>(std::min<u64>(RANDOM_PIECE_SIZE, size - offset));
            for (size_t i = 0; i < count; i += 4) {
                u8 word[4];
                storeLe32(word, static_cast<u32>(generator()));
                // The last word may be cut: with count 5 the second round copies one byte.
                // Little-endian storage makes the bytes for a given seed the same on every host.
                std::memcpy(piece + i, word, std::min<size_t>(4, count - i));
            }
            if (!file.write(piece, count))
                return fail(file.lastError());
            offset += count;
        }
    }
    // Some file systems report a delayed write error only at close, so the file counts as made
    // only once this succeeds.
    if (::close(fd) != 0) {
        setError(error, w4::systemErrorText(errno));
        return false;
    }
    return true;
}

bool makeDirectory(const ResolvedPath& path, std::string* error) {
    struct stat st;
    // create_directories treats an existing directory as no error, so this check is what makes it
    // one. Missing parents are created along with the path.
    if (::stat(path.resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        setError(error, "directory already exists.");
        return false;
    }
    try {
        boost::system::error_code ec;
        fs::create_directories(path.resolved, ec);
        if (ec) {
            setError(error, "Failed to make directory: " + w4::systemErrorText(ec.value()) +
                                ": \"" + path.input.string() + "\"");
            return false;
        }
        return true;
    } catch (const std::exception&) {
        setError(error, "Failed to make directory: " + path.input.string());
        return false;
    }
}

bool removePath(const ResolvedPath& path, std::string* error) {
    u64 removed = 0;
    // The path names the link itself, not what a trailing '/' would reach through it.
    const int err = removeTree(withoutTrailingSeparator(path.resolved).string(), &removed);
    if (err != 0) {
        setError(error, "Unable to remove '" + path.input.string() +
                            "': " + w4::systemErrorText(err) + ".");
        return false;
    }
    // No error and nothing counted means the path did not exist, which is reported as a failure.
    if (removed == 0) {
        setError(error, "Unable to remove: '" + path.input.string() + "'");
        return false;
    }
    return true;
}

bool movePath(const ResolvedPath& from, const ResolvedPath& to, std::string* error) {
    std::string reason;
    // rename(2) lets a directory replace an empty one; a moved directory replaces nothing.
    struct stat st;
    const bool directory =
        ::lstat(withoutTrailingSeparator(from.resolved).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const bool moved =
        directory ? w4::moveFileNoReplace(from.resolved.string(), to.resolved.string(), &reason)
                  : w4::moveFile(from.resolved.string(), to.resolved.string(), &reason);
    if (moved)
        return true;
    setError(error, "Unable to move '" + from.input.string() + "' to '" + to.input.string() +
                        "': " + reason + ".");
    return false;
}

// One line per entry with eight fields in fixed order: name, type, feature, size, mtime, mtimeus,
// access, hash. An empty hash still keeps its place, so the field count does not vary; only name
// and hash can need escaping.
std::string packFileListingEntries(const FileListing& listing) {
    std::string out;
    for (const FileListing::Entry& e : listing.entries) {
        appendPacked(out, e.name);
        out += '|';
        out += std::to_string(e.type);
        out += '|';
        out += std::to_string(e.feature);
        out += '|';
        out += std::to_string(e.size);
        out += '|';
        out += std::to_string(e.mtime);
        out += '|';
        out += std::to_string(e.mtimeus);
        out += '|';
        out += std::to_string(e.access);
        out += '|';
        appendPacked(out, e.hash);
        out += '\n';
    }
    return out;
}

void writeFileListing(w4::json::Writer& w, const FileListing& listing) {
    w << w4::json::StartObject << "path" << listing.path.string() << "supportedHashType"
      << hashTypeNames(listing.supportedHashTypes) << "error" << listing.error;
    // Binary form is the packed text in base64 under "filelist"; otherwise entries go as objects
    // under "files", so a reader finds one key or the other.
    if (listing.resultAs == "binary") {
        const std::string packed = packFileListingEntries(listing);
        w << "filelist" << w4::base64Encode(packed.data(), packed.size());
    } else {
        w << "files" << w4::json::StartArray;
        for (const FileListing::Entry& e : listing.entries) {
            w << w4::json::StartObject << "name" << e.name << "type" << unsigned(e.type)
              << "feature" << unsigned(e.feature) << "size" << e.size << "mtime"
              << static_cast<long long>(e.mtime) << "mtimeus" << e.mtimeus << "access"
              << e.access;
            // Unlike in the packed form, an entry without a hash leaves the key out.
            if (!e.hash.empty())
                w << "hash" << e.hash;
            w << w4::json::EndObject;
        }
        w << w4::json::EndArray;
    }
    w << w4::json::EndObject;
}

} // namespace vq

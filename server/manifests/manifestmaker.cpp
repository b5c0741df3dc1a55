/*
 * Collects the files a user names into one list per storage type and packs those lists into sets,
 * for which read and write manifests are written. collectFiles sends a mapping to the local walk
 * or to the cloud listing, and addExplicitEntries takes ready-made entries; these paths claim a
 * destination in FileLists before they add an entry, so two sources cannot share a target. Once
 * the lists are complete, createTransferManifest gathers the options and splitIntoSets does the
 * packing. A Walk carries the error text, the path cache and the chain of directories through one
 * collectFiles call. A false return leaves the entries added so far in the lists.
 */
#include "server/manifests/manifestmaker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "arch/audit.h"
#include "arch/clock.h"
#include "arch/crypto.h"
#include "arch/directory.h"
#include "arch/errortext.h"
#include "arch/file.h"
#include "arch/fnv1a.h"
#include "arch/log.h"
#include "arch/relativepath.h"
#include "server/cloud/s3fileiterator.h"
#include "server/manifests/globmatch.h"

namespace fs = boost::filesystem;

namespace vq {

// What one collectFiles call shares between its steps.
struct ManifestMaker::Walk {
    // The references point at objects of the collectFiles call or its caller, so a Walk must not
    // outlive that call.
    FileLists& lists;
    const User& user;
    std::string& error;
    CanonicalPathCache cache;
    bool follow = false;
    bool skipErrors = false;
    // (device, inode) of every directory from the walk's root down to the one being listed.
    std::vector<std::pair<dev_t, ino_t>> ancestors;
};

namespace {

// The file types a source may have: regular file, directory, link, not determined.
// The file types a source may have: a file, a directory, a link, or a type not determined yet.
const std::set<int> allowedFileTypes{fs::regular_file, fs::directory_file, fs::symlink_file,
                                     fs::type_unknown};

bool isAllowedFileType(int type) { return allowedFileTypes.count(type) != 0; }

// Takes a mode from stat or lstat alike; the link result can come up only for a mode read without
// following the link.
int fileTypeOf(mode_t mode) {
    if (S_ISREG(mode))
        return fs::regular_file;
    if (S_ISDIR(mode))
        return fs::directory_file;
    if (S_ISLNK(mode))
        return fs::symlink_file;
    if (S_ISBLK(mode))
        return fs::block_file;
    if (S_ISCHR(mode))
        return fs::character_file;
    if (S_ISFIFO(mode))
        return fs::fifo_file;
    if (S_ISSOCK(mode))
        return fs::socket_file;
    return fs::type_unknown;
}

// The link type readdir gives; type_unknown when the file system does not say.
int fileTypeOfDirent(unsigned char type) {
    // DT_UNKNOWN lands in the default branch, and walkDirectory then asks fstatat for the type.
    switch (type) {
    case DT_REG:
        return fs::regular_file;
    case DT_DIR:
        return fs::directory_file;
    case DT_LNK:
        return fs::symlink_file;
    case DT_BLK:
        return fs::block_file;
    case DT_CHR:
        return fs::character_file;
    case DT_FIFO:
        return fs::fifo_file;
    case DT_SOCK:
        return fs::socket_file;
    default:
        return fs::type_unknown;
    }
}

std::string errnoMessage(int err) { return std::system_category().message(err); }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Part files and backups of received files are never sources.
bool hasReceiverExtension(const char* name) {
    // Looks from the last dot: "a.qorpart_1" matches, "a.qorpart_1.txt" does not, because its last
    // dot begins ".txt".
    const char* dot = std::strrchr(name, '.');
    return dot && (std::strncmp(dot, ".qorpart_", 9) == 0 || std::strncmp(dot, ".qorbak_", 8) == 0);
}

bool containsReceiverMarker(const std::string& path) {
    // Unlike the test on a single name, this finds the markers anywhere in the path, in a parent
    // directory too.
    return path.find(".qorpart_") != std::string::npos ||
           path.find(".qorbak_") != std::string::npos;
}

ManifestMaker::SkipReason skipReasonOf(int type) {
    switch (type) {
    case fs::fifo_file:
        return ManifestMaker::SkipReason::Fifo;
    case fs::socket_file:
        return ManifestMaker::SkipReason::Socket;
    case fs::block_file:
        return ManifestMaker::SkipReason::BlockDevice;
    case fs::character_file:
        return ManifestMaker::SkipReason::CharacterDevice;
    default:
        return ManifestMaker::SkipReason::OtherType;
    }
}

// A skip the client did not ask for gets a word in the log and in the lists.
void noteSkipped(ManifestMaker::FileLists& lists, std::string path,
                 ManifestMaker::SkipReason reason) {
    // Logged before the path is moved into the list; the other way round the log would get a
    // moved-from string.
    QV_LOG_WARNING("Skipping \"%s\": %s", path.c_str(), ManifestMaker::skipReasonText(reason));
    lists.skipped.push_back({std::move(path), reason});
}

u64 modificationMicros(const struct stat& st) {
    // The seconds are widened to 64 bits before the multiplication. 1700000000 s and 123456789 ns
    // give 1700000000123456; what is below a microsecond is cut off.
    const i64 micros = static_cast<i64>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    return static_cast<u64>(micros);
}

} // namespace

const char* ManifestMaker::skipReasonText(SkipReason reason) {
    switch (reason) {
    case SkipReason::Fifo:
        return "a FIFO, not a regular file";
    case SkipReason::Socket:
        return "a socket, not a regular file";
    case SkipReason::BlockDevice:
        return "a block device, not a regular file";
    case SkipReason::CharacterDevice:
        return "a character device, not a regular file";
    case SkipReason::OtherType:
        // Leaves the switch for the general text at the end of the function.
        break;
    case SkipReason::FileLinkLoop:
        return "a symbolic link loop";
    case SkipReason::DirectoryLinkLoop:
        return "a link to a directory above it, a directory loop";
    }
    return "neither a regular file nor a directory";
}

u64 ManifestMaker::destinationHash(const std::string& text, bool cloudDirectory) {
    const u64 h = w4::fnv1a64(text);
    // The '/' is mixed in after the text, so a directory "a/b" and an object "a/b" are keyed
    // apart.
    return cloudDirectory ? w4::fnv1a64("/", h) : h;
}

bool ManifestMaker::claimDestination(FileLists& lists, u64 hash, const std::string& text,
                                     std::string& error) {
    // emplace keeps the first claim. The map is keyed by the hash alone, so a second entry is
    // refused both for a repeated destination and for two different texts that share a hash; the
    // message shows both texts.
    auto [it, inserted] = lists.destinations.emplace(hash, text);
    if (inserted)
        return true;
    error = "Manifest collision '" + text + "': " + std::to_string(hash) + "=" + it->second;
    return false;
}

// ---- collection ----

bool ManifestMaker::collectFiles(FileLists& lists, const std::vector<SourceMapping>& mappings,
                                 const User& user, u32 symlinkOptions, u32 manifestFlags,
                                 std::string* error) {
    std::string internal;
    // Errors are written straight into the caller's string. With CollectFlags_SkipErrors it may
    // still hold the text of a skipped failure when the call returns true, so the return value
    // decides, not the text.
    Walk walk{lists, user, error ? *error : internal, {}, symlinkOptions != 0,
              (manifestFlags & CollectFlags_SkipErrors) != 0, {}};
    std::string& err = walk.error;

    for (const SourceMapping& mapping : mappings) {
        ResolvedPath record{fs::path(mapping.src)};
        if (!user.resolvePath(record, &err, &walk.cache, false, walk.follow)) {
            if (walk.skipErrors)
                continue;
            return false;
        }
        const std::string client = record.input.string();
        const int linkType = record.status.type();
        // A type that is not determined yet passes here; for a local path, stat settles it further
        // down.
        if (!isAllowedFileType(linkType)) {
            err = "File type is not allowed: " + quoted(client);
            return false;
        }
        if (linkType == fs::symlink_file && !walk.follow)
            continue;
        // A path without a root, or with a file root, is local and falls through to stat. A failed
        // cloud listing ends the call even with skipErrors.
        if (record.root && record.root->spec.type != PathType_File) {
            if (record.root->spec.type == PathType_S3 &&
                !collectCloudFiles(walk, record, fs::path(mapping.dest)))
                return false;
            continue;
        }

        const std::string resolved = record.resolved.string();
        struct stat st;
        const int rc = ::stat(resolved.c_str(), &st);
        const int statError = rc == 0 ? 0 : errno;
        if (rc == 0 && S_ISDIR(st.st_mode)) {
            walk.ancestors.clear();
            if (!walkDirectory(walk, record, fs::path(), fs::path(mapping.dest), mapping))
                return false;
            continue;
        }
        // Stays file_not_found when stat finds nothing. That value is not in allowedFileTypes, so
        // a missing file ends in the type error below and not in the access error.
        int type = fs::file_not_found;
        if (rc == 0) {
            type = fileTypeOf(st.st_mode);
        } else if (!w4::isNotFoundError(statError)) {
            err = "Failed to access file: " + errnoMessage(statError) + ": " + quoted(client);
            return false;
        }
        // Only a regular file is left that can be read; a FIFO behind a link would block.
        if (!isAllowedFileType(type) || type != fs::regular_file) {
            err = "File type is not allowed: " + quoted(record.resolved.generic_string());
            return false;
        }
        const std::string generic = record.resolved.generic_string();
        if (!passesFilters(generic, mapping.include, mapping.exclude))
            continue;
        // The failure may be one of access, of type or of a destination already claimed;
        // skipErrors treats them alike.
        if (!addLocalFile(walk, record, fs::path(mapping.dest))) {
            if (!walk.skipErrors)
                return false;
            QV_LOG_ERROR("Skipping error file: %s, error: %s", generic.c_str(), err.c_str());
        }
    }
    return true;
}

bool ManifestMaker::walkDirectory(Walk& walk, const ResolvedPath& root, const fs::path& relative,
                                  const fs::path& destinationBase, const SourceMapping& mapping) {
    std::string& err = walk.error;
    std::vector<SourceEntry>& list = walk.lists.lists[root.storageType()];
    // Compared with the size at the end to tell whether this directory, or something below it,
    // gave an entry.
    const size_t before = list.size();

    ResolvedPath dir;
    // relative is counted from the source root and is empty for the root itself; each level builds
    // its own record from the root's.
    if (relative.empty()) {
        dir = root;
    } else if (!appendRelativePath(root, relative, &dir)) {
        err = "Failed to iterate over directory " + (root.input / relative).string();
        return false;
    }
    const std::string client = dir.input.string();

    w4::DirectoryHandle directory = w4::openDirectoryAt(AT_FDCWD, dir.resolved.c_str(), true);
    struct stat self;
    // fstat works on the opened descriptor, so the identity is that of the directory really being
    // read, even if its name now leads elsewhere.
    if (!directory || ::fstat(::dirfd(directory.get()), &self) != 0) {
        err = "Failed to iterate over directory: " + errnoMessage(errno) + ": " + quoted(client);
        return false;
    }
    // A link back to a directory on the walk's path would be walked for ever.
    const std::pair<dev_t, ino_t> identity{self.st_dev, self.st_ino};
    // Only the chain from the root down is searched. Two links side by side to the same directory
    // are both walked, while a link to a directory above is noted and left, without an
    // empty-directory entry.
    for (const auto& ancestor : walk.ancestors) {
        if (ancestor == identity) {
            noteSkipped(walk.lists, dir.input.generic_string(), SkipReason::DirectoryLinkLoop);
            return true;
        }
    }
    DIR* const stream = directory.get();
    const int fd = ::dirfd(stream);

    std::vector<fs::path> subdirectories;
    {
        for (;;) {
            // readdir returns null both at the end and on an error, and errno alone tells them
            // apart. It is cleared before each call because the loop body may have set it.
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (!entry)
                break;
            const char* name = entry->d_name;
            // Also "." and "..".
            if (name[0] == '.' || hasReceiverExtension(name))
                continue;

            int linkType = fileTypeOfDirent(entry->d_type);
            struct stat st;
            bool haveStat = false;
            // AT_SYMLINK_NOFOLLOW asks about the entry itself, so a link still shows as a link in
            // the test that follows.
            if (linkType == fs::type_unknown) {
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    const int e = errno;
                    if (w4::isNotFoundError(e))
                        continue;  // gone since it was listed
                    err = "Failed to enumerate directory: " + errnoMessage(e) + ": " +
                          quoted(client);
                    return false;
                }
                linkType = fileTypeOf(st.st_mode);
                haveStat = true;
            }
            if (linkType == fs::symlink_file && !walk.follow)
                continue;
            // Passed over with a word, unless the patterns leave it out anyway.
            auto skip = [&](SkipReason reason) {
                // The patterns are tested on the resolved path, as for regular files, while the
                // note carries the client's form.
                if (passesFilters((dir.resolved / name).generic_string(), mapping.include,
                                  mapping.exclude))
                    noteSkipped(walk.lists, (dir.input / name).generic_string(), reason);
            };
            int type = linkType;
            if (linkType == fs::symlink_file) {
                // Flags 0 follows the link, so type becomes that of the target. Links that lead
                // round in a circle give ELOOP and are noted instead of ending the walk.
                if (::fstatat(fd, name, &st, 0) != 0) {
                    const int e = errno;
                    if (e == ELOOP) {
                        skip(SkipReason::FileLinkLoop);
                        continue;
                    }
                    err = "Failed to access file: " + errnoMessage(e) + ": " +
                          quoted((dir.input / name).string());
                    return false;
                }
                type = fileTypeOf(st.st_mode);
            } else if (haveStat) {
                type = fileTypeOf(st.st_mode);
            }

            // rel counts from the source root, not from this directory: "a" at the root, "a/b" one
            // level down. Both the destination and the later descent are built from it.
            const fs::path rel = relative.empty() ? fs::path(name) : relative / name;
            if (type == fs::directory_file) {
                // Queued here and walked after the listing. The patterns are not applied to a
                // subdirectory; they decide on the files found in it.
                if (!containsReceiverMarker((dir.resolved / name).string()))
                    subdirectories.push_back(rel);
                continue;
            }
            // Only regular files are read: opening a FIFO or a device could block or consume.
            if (type != fs::regular_file) {
                skip(skipReasonOf(type));
                continue;
            }

            fs::path destination;
            if (!appendRelativePath(destinationBase, rel, &destination)) {
                err = "Badly formed path: " + (destinationBase / rel).string();
                return false;
            }
            ResolvedPath record;
            if (!appendRelativePath(dir, fs::path(name), &record)) {
                err = "Badly formed path: " + (dir.input / name).string();
                return false;
            }
            const std::string generic = record.resolved.generic_string();
            // Tested before addLocalFile, so a file the patterns leave out is neither opened nor
            // claims a destination.
            if (!passesFilters(generic, mapping.include, mapping.exclude))
                continue;
            if (!addLocalFile(walk, record, destination)) {
                if (!walk.skipErrors)
                    return false;
                QV_LOG_ERROR("Skipping file: %s, error: %s", generic.c_str(), err.c_str());
            }
        }
        // Still the value left by the last readdir: zero means the listing came to its end.
        if (errno != 0) {
            err = "Failed to iterate over directory: " + errnoMessage(errno) + ": " +
                  quoted(client);
            return false;
        }
    }
    // Closed before descending: a deep tree keeps no descriptor open per level.
    directory.reset();

    // Pushed after this directory's own loop test, so the subdirectories see it as an ancestor
    // while it does not match itself.
    walk.ancestors.push_back(identity);
    for (const fs::path& sub : subdirectories) {
        if (!walkDirectory(walk, root, sub, destinationBase, mapping)) {
            // Popped on failure as well, which keeps push and pop paired on both ways out.
            walk.ancestors.pop_back();
            return false;
        }
    }
    walk.ancestors.pop_back();

    // No growth means neither files nor empty subdirectories were recorded, so a directory whose
    // files were all filtered out is sent as an empty one. A parent that holds just one empty
    // subdirectory has grown by that entry and gets none of its own.
    if (list.size() == before) {
        fs::path destination;
        if (appendRelativePath(destinationBase, relative, &destination) &&
            !addEmptyDirectory(walk, dir, destination))
            return false;
    }
    return true;
}

bool ManifestMaker::addLocalFile(Walk& walk, const ResolvedPath& record,
                                 const fs::path& destination) {
    std::string& err = walk.error;
    ResolvedPath copy = record;
    // A record from walkDirectory was made by appending names, so the user's path resolution is
    // applied to the file itself here, on a copy because the caller's record is const.
    if (!walk.user.resolvePath(copy, &err, &walk.cache, false, true))
        return false;
    const std::string client = copy.input.string();

    w4::File file;
    // Opening shows that the file can be read now, before it is promised in a manifest. The
    // non-blocking flag matters if the path has become a FIFO since it was looked at: a plain open
    // for reading would wait for a writer.
    if (!file.open(copy.resolved.string(), w4::File::Access_Read,
                   w4::File::Disposition_OpenExisting, w4::File::FileFlag_NonBlocking)) {
        err = "Failed to access file: " + w4::systemErrorText(file.lastError()) + ": " +
              quoted(client);
        return false;
    }
    struct stat st;
    // Size, time and mode come from one stat of the opened file, so they describe the same object;
    // a new lookup by name could meet another one.
    if (!file.stat(&st)) {
        err = "Failed to get file size: " + w4::systemErrorText(errno) + ": " + quoted(client);
        return false;
    }
    (void)file.close();
    // Replaced since it was looked at: whatever it is now, it is not a file to read.
    if (!S_ISREG(st.st_mode)) {
        err = "File type is not allowed: " + quoted(copy.resolved.generic_string());
        return false;
    }

    std::string text = destination.generic_string();
    // Claimed after the checks, so a file that fails them and is skipped does not block its
    // destination for a later source.
    if (!claimDestination(walk.lists, destinationHash(text), text, err))
        return false;
    SourceEntry entry;
    // The entry keeps the client's form of the path, not the resolved one.
    entry.src = std::move(copy.input);
    entry.dest = fs::path(std::move(text));
    entry.size = static_cast<u64>(st.st_size);
    entry.mtime = modificationMicros(st);
    // The owner's execute bit alone decides: mode 0744 sets the flag, 0655 does not.
    entry.flags = (st.st_mode & S_IXUSR) ? u32(Manifest::FileFlags_Executable) : 0u;
    walk.lists.lists[record.storageType()].push_back(std::move(entry));
    return true;
}

bool ManifestMaker::addEmptyDirectory(Walk& walk, const ResolvedPath& record,
                                      const fs::path& destination) {
    std::string& err = walk.error;
    ResolvedPath copy = record;
    if (!walk.user.resolvePath(copy, &err, &walk.cache, false, true))
        return false;
    std::string text = destination.generic_string();
    // Turns "out/" into "out" so that both spellings claim the same key. A lone "/" is kept, since
    // cutting it would leave an empty destination.
    if (text.size() > 1 && text.back() == '/')
        text.pop_back();
    // Keyed in the same way as a file, so a local empty directory collides with a local file of
    // the same destination.
    if (!claimDestination(walk.lists, destinationHash(text), text, err))
        return false;
    SourceEntry entry;
    entry.src = std::move(copy.input);
    entry.dest = fs::path(std::move(text));
    // Size and time are not set here; splitIntoSets knows the entry by size 0 together with this
    // mark.
    entry.emptyDir = 1;
    walk.lists.lists[record.storageType()].push_back(std::move(entry));
    return true;
}

bool ManifestMaker::collectCloudFiles(Walk& walk, const ResolvedPath& record,
                                      const fs::path& destination) {
    std::string& err = walk.error;
    const std::string client = record.input.string();
    Outcome<s3file::RecursiveFileIterator> created = s3file::RecursiveFileIterator::create(record);
    if (!created.success) {
        err = "Failed to access file: " + created.message + ": " + quoted(client);
        return false;
    }
    s3file::RecursiveFileIterator& it = created.value;
    // The first page is fetched outside the loop, so a source that cannot be listed at all is
    // reported as an access failure and not as an iteration failure.
    if (const Response first = it.fetchPage(); !first.success) {
        err = "Failed to access file: " + first.message + ": " + quoted(client);
        return false;
    }

    // Directory markers not yet known to have a listed key directly below them.
    std::set<std::string> markers;
    // Cut by the plain key, not the decoded listing prefix: for keys with '+' or '%' the two
    // differ in length and the cut would take characters of the name.
    const std::string& sourceKey = it.plainKey();
    while (!it.done()) {
        const std::string& key = it.key();
        // The store lists by that prefix; a key outside it is nothing of this source's.
        if (!it.isDotEntry() && key.compare(0, sourceKey.size(), sourceKey) == 0) {
            // What is left is the name below the source: with source key "in/", the key
            // "in/a/b.txt" gives "a/b.txt". A key equal to the source key gives an empty text.
            std::string rel = key.substr(sourceKey.size());
            if (!key.empty() && key.back() != '/') {
                // The factor 1000 brings lastModified to the microseconds used for manifest times.
                if (!addCloudEntry(walk, record, destination, rel, false, it.size(),
                                   it.lastModified() * 1000))
                    return false;
            } else {
                // The marker "a/" is stored as "a", the form in which the parent of "a/b.txt" is
                // computed below.
                if (!rel.empty() && rel.back() == '/')
                    rel.pop_back();
                markers.insert(rel);
            }
            if (!rel.empty()) {
                const size_t slash = rel.rfind('/');
                // A listed key shows that its parent is not empty: "a/b.txt" removes "a", "b.txt"
                // removes the empty text that stands for the source itself, and the marker "a/b/"
                // has added "a/b" and removes "a". This counts on a marker being listed before the
                // keys under it, as it is in key order.
                markers.erase(slash == std::string::npos ? std::string() : rel.substr(0, slash));
            }
        }
        if (const Response next = it.increment(); !next.success) {
            err = "Failed to iterate over directory: " + next.message + ": " + quoted(client);
            return false;
        }
    }
    // The markers left over become empty directories, added after the objects of this source with
    // size and time 0.
    for (const std::string& rel : markers)
        if (!addCloudEntry(walk, record, destination, rel, true, 0, 0))
            return false;
    return true;
}

bool ManifestMaker::addCloudEntry(Walk& walk, const ResolvedPath& record,
                                  const fs::path& destination, const std::string& rel,
                                  bool isDirectory, u64 size, u64 mtime) {
    std::string& err = walk.error;
    fs::path dest;
    // A key that cannot be appended as a relative path fails the whole collection; it is not
    // skipped.
    if (!appendRelativePath(destination, fs::path(rel), &dest)) {
        err = "Failed to create destination path: " + rel;
        return false;
    }
    fs::path src;
    if (!appendRelativePath(record.input, fs::path(rel), &src)) {
        err = "Failed to create source path: " + rel;
        return false;
    }
    std::string destText = dest.string();
    // Cut before the hash is taken, so the key does not depend on a trailing slash; for
    // directories destinationHash adds its own.
    if (!destText.empty() && destText.back() == '/')
        destText.pop_back();
    std::string srcText = src.string();
    if (!srcText.empty() && srcText.back() == '/')
        srcText.pop_back();
    // A directory's key carries a '/' so that an object of the same name does not collide.
    if (!claimDestination(walk.lists, destinationHash(destText, isDirectory), destText, err))
        return false;
    SourceEntry entry;
    entry.src = fs::path(std::move(srcText));
    entry.dest = fs::path(std::move(destText));
    if (isDirectory) {
        entry.mtime = mtime;
        entry.emptyDir = 1;
    } else {
        entry.size = size;
        entry.mtime = mtime;
    }
    walk.lists.lists[record.storageType()].push_back(std::move(entry));
    return true;
}

bool ManifestMaker::addExplicitEntries(FileLists& lists, const std::vector<SourceEntry>& entries,
                                       const User& user, std::string* error) {
    std::string internal;
    std::string& err = error ? *error : internal;
    CanonicalPathCache cache;
    for (const SourceEntry& e : entries) {
        // The entry is used as stated, but only where the user may read.
        ResolvedPath check{e.src};
        // check serves for the access test and the storage type. The file is not opened, so size,
        // time and flags stay the caller's statement.
        if (!user.resolvePath(check, &err, &cache, true, false))
            return false;
        std::string text = e.dest.generic_string();
        if (!claimDestination(lists, destinationHash(text), text, err))
            return false;
        SourceEntry copy = e;
        copy.dest = fs::path(std::move(text));
        // Entries of both storage types may come mixed; within a list they keep the caller's
        // order.
        lists.lists[check.storageType()].push_back(std::move(copy));
    }
    return true;
}

// ---- splitting ----

std::string ManifestMaker::makeCleanupToken() {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+";
    // 33 bytes are 11 groups of 3, and a group gives 4 characters of 6 bits: 44 characters with no
    // padding.
    u8 bytes[33];
    // Without random bytes the token stays empty, a value the manifest format allows, and the
    // transfer manifest is still made.
    if (!systemRandomBytes(bytes, sizeof bytes))
        return {};
    std::string token;
    token.reserve(44);
    for (size_t i = 0; i < sizeof bytes; i += 3) {
        // Packs 24 bits and takes them from the top in steps of 6: the bytes 0, 0, 1 give v = 1
        // and the characters AAAB.
        const u32 v = (u32(bytes[i]) << 16) | (u32(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            token.push_back(ALPHABET[(v >> shift) & 63]);
    }
    secureWipe(bytes, sizeof bytes);
    return token;
}

void ManifestMaker::createTransferManifest(
    const FileLists& lists, Outcome<TransferManifest>& out, const std::string& destinationRoot,
    const std::string& userName, const std::string& password, const std::string& token,
    const std::string& senderUser, const std::string& senderToken, u32 manifestFlags,
    u32 partFiles, u32 overwriteMode, u64 fileTimeResolution, const std::string& transferId,
    const std::map<std::string, std::string>& userData, const std::string& stagingArea,
    u64 splitSize) {
    // These values are common to the whole transfer. creationTime is left to splitIntoSets, which
    // stamps the sets with one time.
    ManifestOptions options;
    options.destinationRoot = destinationRoot;
    options.userName = userName;
    options.password = password;
    options.token = token;
    options.senderUser = senderUser;
    // The receiver records this as the transfer's sender token: a bearer secret must not
    // travel to, and be stored by, another server.
    options.senderToken = senderToken.empty() ? std::string() : w4::tokenIdentifier(senderToken);
    options.flags = manifestFlags;
    options.partFiles = partFiles;
    options.overwriteMode = overwriteMode;
    options.timeResolution = fileTimeResolution;
    options.transferId = transferId;
    options.userData = userData;
    options.stagingArea = stagingArea;
    options.cleanupToken = makeCleanupToken();

    TransferManifest manifest;
    // out is assigned on both ways on: the message and code of a failed split, or the finished
    // manifest moved in.
    Outcome<u64> split = splitIntoSets(lists, options, splitSize, &manifest);
    if (!split.success) {
        out = Outcome<TransferManifest>(split.message, split.code);
        return;
    }
    out = Outcome<TransferManifest>(std::move(manifest));
}

Outcome<u64> ManifestMaker::splitIntoSets(const FileLists& lists, const ManifestOptions& options,
                                          u64 splitSize, TransferManifest* pManifest) {
    QV_CHECK_FATAL(NULL != pManifest);
    // Empty files and directories count too, so a transfer of nothing else still gets a manifest.
    size_t entryCount = 0;
    for (const auto& list : lists.lists)
        entryCount += list.size();
    if (entryCount == 0)
        return Outcome<u64>("Cannot generate manifest: no files specified.",
                            ErrorType_OperationFailed);

    const u64 S = splitSize;
    ManifestSet fullManifest;
    std::vector<ManifestSet> sets;
    // Numbers the entries across both lists, list 0 first, the order in which writeFileLists
    // stores them. An entry takes its number along into whichever set it lands in.
    u64 n = 0;

    for (u32 t = 0; t < ListCount; ++t) {
        const std::vector<SourceEntry>& list = lists.lists[t];
        if (list.empty())
            continue;
        // The full set gathers both lists. These marks show where this list's part begins, so the
        // copying further down takes nothing from an earlier list.
        const size_t fileBegin = fullManifest.sizes.size();
        const size_t emptyFileBegin = fullManifest.emptyFiles.size();
        const size_t emptyDirBegin = fullManifest.emptyDirs.size();
        for (const SourceEntry& e : list) {
            std::string dest = e.dest.generic_string();
            // Size 0 without the directory mark is an empty file, size 0 with it an empty
            // directory, and the rest carry data. Flags and indexes of empty entries are kept
            // apart because the entry order wants the files first.
            if (e.size == 0 && e.emptyDir == 0) {
                fullManifest.emptyFiles.push_back(std::move(dest));
                fullManifest.emptyFileTimes.push_back(e.mtime);
                fullManifest.emptyFileFlags.push_back(e.flags);
                fullManifest.emptyFileIndexes.push_back(n);
            } else if (e.size == 0) {
                fullManifest.emptyDirs.push_back(std::move(dest));
                fullManifest.emptyDirTimes.push_back(e.mtime);
                fullManifest.emptyDirFlags.push_back(e.flags);
                fullManifest.emptyDirIndexes.push_back(n);
            } else {
                fullManifest.destinations.push_back(std::move(dest));
                fullManifest.sources.push_back(e.src.generic_string());
                fullManifest.sizes.push_back(e.size);
                fullManifest.times.push_back(e.mtime);
                // Marks exactly the files that cannot fit in one set; a file of at most S bytes is
                // placed whole.
                fullManifest.flags.push_back(
                    e.flags | (e.size > S ? u32(Manifest::FileFlags_MultipartSplit) : 0u));
                fullManifest.indexes.push_back(n);
            }
            fullManifest.size += e.size;
            ++n;
        }

        // A set carries one storage type, so a new list begins a new set even if the previous one
        // has room.
        const size_t firstSet = sets.size();
        auto openSet = [&](u64 offset) {
            ManifestSet set;
            set.type = t;
            set.offset = offset;
            sets.push_back(std::move(set));
        };
        // Opened even when the list has no file with data, because the empty entries need a set to
        // go into.
        openSet(0);

        // First fit in passes: a file that does not fit the space left waits for a later pass;
        // a file larger than a set starts where it is and continues in new sets.
        const size_t fileEnd = fullManifest.sizes.size();
        std::vector<bool> placed(fileEnd - fileBegin, false);
        size_t remaining = placed.size();
        // With S = 100 and files of 60, 50 and 40 bytes, the first pass puts 60 in set 0, passes
        // over 50 since 60 + 50 > 100, and fills the set with 40. The second pass puts 50 in set
        // 1.
        while (remaining > 0) {
            bool placedAny = false;
            for (size_t iFull = fileBegin; iFull < fileEnd; ++iFull) {
                if (placed[iFull - fileBegin])
                    continue;
                const u64 z = fullManifest.sizes[iFull];
                if (!(z > S || sets.back().size + z <= S))
                    continue;
                u64 offset = 0;
                for (;;) {
                    // A non-zero offset means the file continues from the previous set, which only
                    // a file with the split mark may do.
                    QV_CHECK_FATAL(0 == offset ||
                                   Manifest::FileFlags_MultipartSplit ==
                                       (fullManifest.flags[iFull] &
                                        Manifest::FileFlags_MultipartSplit));
                    // Fetched anew in each round, because openSet may move the vector's elements.
                    ManifestSet* currentManifest = &sets.back();
                    // A split file is listed in each set it touches, with its full size and the
                    // same index. Which part lies in the set follows from the set's offset and
                    // size.
                    currentManifest->sizes.push_back(z);
                    currentManifest->times.push_back(fullManifest.times[iFull]);
                    currentManifest->flags.push_back(fullManifest.flags[iFull]);
                    currentManifest->destinations.push_back(fullManifest.destinations[iFull]);
                    currentManifest->sources.push_back(fullManifest.sources[iFull]);
                    currentManifest->indexes.push_back(fullManifest.indexes[iFull]);
                    const u64 oldSize = currentManifest->size;
                    // The bytes the set would hold if the rest of the file fitted. In a continued
                    // set oldSize - offset wraps below zero, and the unsigned sum comes right
                    // again when z is added: 0 - 70 + 250 = 180.
                    const u64 newSize = oldSize - offset + z;
                    currentManifest->size = newSize;
                    if (newSize < S)
                        break;
                    currentManifest->size = S;
                    QV_CHECK_FATAL(currentManifest->size <= splitSize);
                    // With S = 100, 30 bytes already in the set and a file of 250, the set takes
                    // 70 bytes; the next set starts at offset 70 and the one after at 170, which
                    // holds the last 80. A next of 0 says that the file ended exactly at the set's
                    // edge.
                    const u64 next = newSize == S ? 0 : offset + (S - oldSize);
                    // remaining still counts this file, so 1 means it is the last of the list, and
                    // a further set would stay empty.
                    if (next == 0 && remaining == 1)
                        break;
                    openSet(next);
                    // The file is finished, and the set just opened is for those still waiting.
                    if (next == 0)
                        break;
                    offset = next;
                }
                placed[iFull - fileBegin] = true;
                --remaining;
                placedAny = true;
            }
            // None of the waiting files fits the space left. They are at most S bytes long, since
            // a larger file is placed at once, so the next pass places at least one in the fresh
            // set and the loop comes to an end.
            if (!placedAny && remaining > 0)
                openSet(0);
        }

        // Empty entries go into the list's first set, and not before the files are placed: flags
        // and indexes must list files, then empty files, then empty directories. The reference is
        // taken after the last openSet of this list, so it stays valid while it is used.
        ManifestSet& first = sets[firstSet];
        for (size_t i = emptyFileBegin; i < fullManifest.emptyFiles.size(); ++i) {
            first.emptyFiles.push_back(fullManifest.emptyFiles[i]);
            first.emptyFileTimes.push_back(fullManifest.emptyFileTimes[i]);
            first.emptyFileIndexes.push_back(fullManifest.emptyFileIndexes[i]);
        }
        for (size_t i = emptyDirBegin; i < fullManifest.emptyDirs.size(); ++i) {
            first.emptyDirs.push_back(fullManifest.emptyDirs[i]);
            first.emptyDirTimes.push_back(fullManifest.emptyDirTimes[i]);
            first.emptyDirIndexes.push_back(fullManifest.emptyDirIndexes[i]);
        }
        first.flags.insert(first.flags.end(), fullManifest.emptyFileFlags.begin() + emptyFileBegin,
                           fullManifest.emptyFileFlags.end());
        first.flags.insert(first.flags.end(), fullManifest.emptyDirFlags.begin() + emptyDirBegin,
                           fullManifest.emptyDirFlags.end());
        first.indexes.insert(first.indexes.end(),
                             fullManifest.emptyFileIndexes.begin() + emptyFileBegin,
                             fullManifest.emptyFileIndexes.end());
        first.indexes.insert(first.indexes.end(),
                             fullManifest.emptyDirIndexes.begin() + emptyDirBegin,
                             fullManifest.emptyDirIndexes.end());
    }

    ManifestOptions values = options;
    // Read once, so the sets and the completion pair carry the same time.
    values.creationTime = w4::wallClockMicros();
    const u64 setCount = sets.size();
    pManifest->manifests.reserve(pManifest->manifests.size() + setCount);
    // Written only after both lists are split, because each manifest states the number of sets.
    for (u64 u = 0; u < setCount; ++u)
        pManifest->manifests.push_back(
            writeSetManifests(sets[u], values, static_cast<u32>(u), static_cast<u32>(setCount)));
    // Several sets need a closing pair, and so does a single set whose data goes to part files. A
    // single set without data gets none, whatever partFiles says. The size is read before
    // fullManifest is moved away.
    if (setCount > 1 || (fullManifest.size != 0 && (options.partFiles & 0x1)))
        pManifest->completion =
            writeCompletionManifests(std::move(fullManifest), static_cast<u32>(setCount), values);
    return Outcome<u64>(setCount);
}

} // namespace vq

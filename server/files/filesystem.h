// Local file-system operations behind the API's file methods: the listing of one path and its
// JSON forms, the list of roots, disk usage, and making files, directories, removals and moves.
// The callers have resolved the client's paths inside the user's sandbox and impersonate the
// user; S3 roots are listed by the cloud file system, which fills the same record.
//
// Listing JSON (writeFileListing), keys in this order:
//   "path"               the listed directory as the client wrote it; for a file, or a
//                        directory listed by itself, its parent
//   "supportedHashType"  ["md5", "sha1", "s3"], the names of the listing's mask bits
//   "error"              text for the client, "" when none
//   then "files": [{"name", "type", "feature", "size", "mtime", "mtimeus", "access",
//                  "hash" (only when not empty)}, ...]
//   or, with resultAs "binary", "filelist": base64 of the packed text, one line per entry:
//        name|type|feature|size|mtime|mtimeus|access|hash LF
//        numbers in decimal (mtime signed); in name and hash '\' is written "\\", '|' "\|",
//        LF "\n" and CR "\r", so any file name survives the packing.
//   type: 1 symbolic link, 2 directory, 4 regular file, 8 root (a link to a directory is 3, to
//   a file 5). feature (directories): 1 shared through an API token, 2 a sync folder. access:
//   the owner's permission bits, 4 read, 2 write, 1 execute. size: regular files only. mtime:
//   seconds since 1970 UTC truncated toward zero; mtimeus = mtime * 1000000.
//
// Walks skip "." and "..", and names whose extension (from the last dot, not a leading one)
// begins with ".qorpart_" or ".qorbak_" (received part files and backups). Objects that are
// neither directories nor regular files are not listed (a link to one is listed as a bare
// link) and never opened, so a FIFO cannot hold a request thread. A name that is not valid
// UTF-8 cannot be written to JSON: it fails the listing.
//
// Nothing here throws or keeps state; each call runs on the caller's thread with its
// file-system identity. Hashing shares one FILE_HASH_BUFFER_SIZE buffer per call. The abort
// flag (may be null) is read after every listed entry, every counted file and every hashed
// piece.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/types.h"
#include "server/files/filehash.h"
#include "server/users/pathresolution.h"
#include "server/users/user.h"

namespace w4::json {
class Writer;
}

namespace vq {

struct FileListing {
    enum EntryType : u16 {
        Type_SymbolicLink = 1,
        Type_Directory = 2,
        Type_File = 4,
        Type_Root = 8,
    };
    enum EntryFeature : u16 {
        Feature_TokenShared = 1,
        Feature_SyncFolder = 2,
    };
    static constexpr u64 UNKNOWN_SIZE = ~u64(0);

    struct Entry {
        std::string name;
        std::string hash;   // computeFileHash's text, or its failure message
        u16 type = 0;
        u16 feature = 0;
        u32 access = 0;
        u64 size = 0;
        i64 mtime = 0;
        u64 mtimeus = 0;
    };

    boost::filesystem::path path;
    std::vector<Entry> entries;   // in the order the file system gave them
    u32 supportedHashTypes = 0;   // HashType bits, set by the caller
    std::string error;
    std::string resultAs;         // "binary": the packed form
};

// The hash types of local listings: md5 and s3.
constexpr u32 LOCAL_LISTING_HASH_TYPES = HashType_MD5 | HashType_S3;

// One entry for a resolved path, following links. False with "Failed to get status of path: "
// <system error> ": \"" <client path> "\"" when there is no status.
[[nodiscard]] bool statPathEntry(const ResolvedPath& path, FileListing::Entry& entry,
                                 std::string* error);

// Fills the listing's path and appends its entries: a file (or statOnly, a directory) as one
// entry of its parent, else the directory's entries one level deep. hashTypes with md5 or s3
// set hashes regular files. Failures: statPathEntry's, "Operation canceled", "File operation
// failed: " <client path>.
[[nodiscard]] bool listDirectory(const ResolvedPath& path, bool statOnly,
                                 const std::atomic<bool>* abortFlag, u32 hashTypes,
                                 FileListing& listing, std::string* error);

// The roots the user may list: "/" for a user who is not sandboxed; otherwise each sandbox root
// in name order, "/" for the unnamed one and "<name>:/" for the others. Each gets type bit 8;
// a root that does not resolve has only that bit (its reason goes to error). S3 roots are
// directories here; the local file system is not asked about them. Replaces the entries; true.
bool listRoots(const User& user, FileListing& listing, std::string* error);

// Bytes of the regular files at or below the path (links to directories are not entered; a
// link to a file counts the file). A missing path, or one that is neither, counts 0.
// Failures: "Failed to iterate over directory: " <system error> ": \"" <client path> "\"",
// "Operation canceled".
[[nodiscard]] bool computeDiskUsage(const ResolvedPath& path, const std::atomic<bool>* abortFlag,
                                    u64& total, std::string* error);

// Creates a file of `size` bytes (zeros, or MT19937 bytes from a system-random seed with
// fillRandom). modifyExisting truncates an existing file and rewrites it; without it an
// existing file is success, untouched. A symbolic link at the path is never followed.
// Failures give systemErrorText; nothing is deleted.
[[nodiscard]] bool makeFile(const std::string& path, u64 size, bool fillRandom,
                            bool modifyExisting, std::string* error);

// Creates the directory with its missing parents. Failures: "directory already exists.",
// "Failed to make directory: " <system error> ": \"" <client path> "\"".
[[nodiscard]] bool makeDirectory(const ResolvedPath& path, std::string* error);

// Removes the path, and for a directory everything below it; a link is removed, never what it
// names. Failures: "Unable to remove: '" <client path> "'" when nothing was there, "Unable to
// remove '" <client path> "': " <system error> "." (what was removed before stays removed).
[[nodiscard]] bool removePath(const ResolvedPath& path, std::string* error);

// Moves, replacing an existing file; a file moves to another file system by copying. A
// directory replaces nothing (an existing target gives "File exists") and stays on its file
// system.
// Failure: "Unable to move '" <from> "' to '" <to> "': " <system error> "." (client paths).
[[nodiscard]] bool movePath(const ResolvedPath& from, const ResolvedPath& to, std::string* error);

// One JSON object as described above.
void writeFileListing(w4::json::Writer& writer, const FileListing& listing);
// The packed text of the entries (before base64).
[[nodiscard]] std::string packFileListingEntries(const FileListing& listing);

} // namespace vq

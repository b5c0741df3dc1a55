// The manifest maker: collects the sources a client names into the entries of one manifest
// (every file with its size and time, every empty file and empty directory, each with where it
// is read and where it goes), and cuts those entries into the sets of a transfer with their
// manifest pairs.
//
// Collection walks local directories depth first: a directory's own files in the order the
// system lists them, then its subdirectories in that order. Names starting with '.' and the
// part files and backups of received files are never sources; a directory from which nothing
// is collected becomes an empty-directory entry. A FIFO, socket or device met in a walk (also
// behind a followed link), a link to a directory already on the walk's path and a link that
// loops are passed over, so neither a cycle nor a FIFO can hold a request thread; each is
// named once in FileLists::skipped and in a WARNING line, and none fails the collection.
// Every path the maker opens is resolved for the user first, so a sandboxed user reaches only
// what lies inside its roots.
//
// An S3 source yields every object under its key, named by what follows that key; a directory
// marker becomes an empty directory only when no listed key lies directly below it. Patterns,
// dot names and receiver leftovers play no part there, but the "." and ".." keys are skipped.
//
// Splitting packs files first fit, in passes, into sets of at most splitSize data bytes; a
// file larger than splitSize spans sets and carries FileFlags_MultipartSplit in each.
//
// Stateless: every call works on the caller's objects, on the calling thread, without a lock.
// Collection runs with the calling thread's file-system identity (the caller impersonates).
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/types.h"
#include "server/framework/response.h"
#include "server/manifests/manifest.h"
#include "server/manifests/manifestpair.h"
#include "server/users/pathresolution.h"
#include "server/users/user.h"

namespace vq {

class ManifestMaker {
public:
    // One collected or explicitly stated entry.
    struct SourceEntry {
        boost::filesystem::path src;   // the client's form of the path, not the resolved one
        boost::filesystem::path dest;  // where the entry goes on the destination
        u64 size = 0;                  // 0 for empty files and directories
        u64 mtime = 0;                 // microseconds since 1970-01-01 UTC
        u8 emptyDir = 0;               // 1 for an empty directory
        u32 flags = 0;                 // 0x1 executable

        bool operator==(const SourceEntry&) const = default;
    };

    enum ListIndex : u32 {
        List_FileSystem = 0,  // also every entry of a user without sandbox roots
        List_S3 = 1,
        ListCount = 2,
    };

    // Why a walk passed an entry over.
    enum class SkipReason : u8 {
        Fifo,
        Socket,
        BlockDevice,
        CharacterDevice,
        OtherType,          // neither file, directory nor any of the above
        FileLinkLoop,       // a link whose chain comes back on itself
        DirectoryLinkLoop,  // a link to a directory already on the walk's path
    };
    static const char* skipReasonText(SkipReason reason);

    // An entry of a walked tree that is not in the lists, by its client path (generic form).
    struct SkippedEntry {
        std::string path;
        SkipReason reason = SkipReason::OtherType;

        bool operator==(const SkippedEntry&) const = default;
    };

    struct FileLists {
        // Indexed by the storage type of the entry's root; each in the order entries were added.
        std::array<std::vector<SourceEntry>, ListCount> lists;
        // Destination hash -> destination text of the entry that first used it; catches two
        // entries landing on one destination.
        std::map<u64, std::string> destinations;
        // What walks passed over, in the order met. Kept with the lists in memory only.
        std::vector<SkippedEntry> skipped;
    };

    // One source of a request: a file, or a directory whose contents go under dest.
    struct SourceMapping {
        std::string src;
        std::string dest;
        std::vector<std::string> include;  // empty: everything
        std::vector<std::string> exclude;
    };

    // "symlinkOptions": any non-zero value follows links; 0 skips every link silently.
    enum SymlinkOptions : u32 {
        SymlinkOptions_Follow = 0x1,
    };
    // "manifestFlags": of these only SkipErrors is the maker's.
    enum CollectFlags : u32 {
        CollectFlags_SkipErrors = 0x10,  // a file that fails is logged and left out
    };

    // The manifests of one transfer: one pair per set in set order, and the completion pair
    // (empty when none is needed).
    struct TransferManifest {
        std::vector<ManifestPair> manifests;
        ManifestPair completion;
    };

    // Appends the entries of every mapping, in order, to lists. False with *error (may be
    // null) when a mapping fails; lists then keep what was added before.
    [[nodiscard]] static bool collectFiles(FileLists& lists,
                                           const std::vector<SourceMapping>& mappings,
                                           const User& user, u32 symlinkOptions,
                                           u32 manifestFlags, std::string* error = nullptr);
    // Appends entries whose size and time the client states. Each source must resolve for the
    // user (it need not exist) and keeps the client's text; the file system is not read.
    [[nodiscard]] static bool addExplicitEntries(FileLists& lists,
                                                 const std::vector<SourceEntry>& entries,
                                                 const User& user, std::string* error = nullptr);

    // Splits the lists into sets and writes every pair. senderToken is the sending user's
    // token text: "sk" carries only its identifier (empty without a token). Fails with code 10
    // when the lists are empty.
    static void createTransferManifest(const FileLists& lists, Outcome<TransferManifest>& out,
                                       const std::string& destinationRoot,
                                       const std::string& userName, const std::string& password,
                                       const std::string& token, const std::string& senderUser,
                                       const std::string& senderToken, u32 manifestFlags,
                                       u32 partFiles, u32 overwriteMode, u64 fileTimeResolution,
                                       const std::string& transferId,
                                       const std::map<std::string, std::string>& userData,
                                       const std::string& stagingArea, u64 splitSize);
    // The split itself, with the transfer-wide values (cleanup token included; "sm" is taken
    // here) in options. Appends the pairs to *pManifest; the value is the number of sets.
    // splitSize must be a positive multiple of 256.
    static Outcome<u64> splitIntoSets(const FileLists& lists, const ManifestOptions& options,
                                      u64 splitSize, TransferManifest* pManifest);
    // 44 characters of A-Z a-z 0-9 '_' '+' from 33 random bytes; empty when the system
    // generator fails.
    static std::string makeCleanupToken();

    // The destination key of an entry: fnv1a64 of its text, for a cloud directory as if one
    // '/' followed.
    static u64 destinationHash(const std::string& text, bool cloudDirectory = false);

private:
    struct Walk;

    [[nodiscard]] static bool walkDirectory(Walk& walk, const ResolvedPath& root,
                                            const boost::filesystem::path& relative,
                                            const boost::filesystem::path& destinationBase,
                                            const SourceMapping& mapping);
    [[nodiscard]] static bool addLocalFile(Walk& walk, const ResolvedPath& record,
                                           const boost::filesystem::path& destination);
    [[nodiscard]] static bool addEmptyDirectory(Walk& walk, const ResolvedPath& record,
                                                const boost::filesystem::path& destination);
    // Every object under one S3 source, and the markers nothing below them was listed for.
    [[nodiscard]] static bool collectCloudFiles(Walk& walk, const ResolvedPath& record,
                                                const boost::filesystem::path& destination);
    // One S3 object or empty S3 directory, rel being its key below the source's key.
    [[nodiscard]] static bool addCloudEntry(Walk& walk, const ResolvedPath& record,
                                            const boost::filesystem::path& destination,
                                            const std::string& rel, bool isDirectory, u64 size,
                                            u64 mtime);
    // Inserts the key, or writes the collision message and answers false.
    [[nodiscard]] static bool claimDestination(FileLists& lists, u64 hash,
                                               const std::string& text, std::string& error);
};

} // namespace vq

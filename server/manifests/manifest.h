// The manifest document: one set of a transfer as JSON text, its writers, and vq::Manifest, the
// document read into memory with its paths resolved.
//
// Document (format version 3), a JSON object. Keys of a file-set manifest ("t" 0), in the
// order the writers emit them; R read manifest, W write manifest:
//   "v"   u32       R W  3
//   "f"   u32       R W  flags & ManifestFlags_NoWrite (read only when "g" is absent)
//   "g"   u32       R W  flags | ManifestFlags_FullFlags
//   "id"  string    R W  transfer id, 32 lowercase hex digits; names the part-file directory
//   "u" "p" "k"     R W  user name, password, shared token (empty when not used)
//   "t"   u32       R W  0 file set, 1 RPC command
//   "i"   u32       R W  set index; equal to "ss" in a completion manifest
//   "ss"  u32       R W  number of data sets of the transfer
//   "s"   u64       R W  bytes of file data in the set (0 in a completion manifest)
//   "o"   u64       R W  offset in the first "fp" file where the set's data begins
//   "fs"  [u64]     R W  full size of each "fp" file
//   "mt"  [u64]     R W  modification time of each "fp" file, microseconds since 1970
//   "ff"  [u32]     R W  per-entry file flags (entries: "fp", then "ef", then "ed")
//   "fi"  [u64]     R W  per-entry index in the whole transfer's entry list
//   "ud"  {string}  R W  user data, keys in byte order
//   "ct"  string    R W  clean-up token: empty or 44 of A-Z a-z 0-9 '_' '+'
//   "fp"  [string]  R W  files with data: sources (R) or destinations under "r" (W)
//   "ft"  u32       R    storage type of the set's paths: 0 file system, 1 S3
//   "r"   string      W  destination root
//   "su" "sk"         W  the sending server's user and its token
//   "sm"  u64         W  time the manifests were made, microseconds since 1970
//   "ef"  [string]    W  empty files;  "eft" [u64] their modification times
//   "ed"  [string]    W  empty directories
//   "st"  string      W  receiver staging area: one path component; empty for none
//   "ow"  u32         W  overwrite mode 0-3 (default 1)
//   "fr"  u64         W  file time resolution, microseconds
//   "pf"  u32         W  bit 0: data goes to part files under ".qorpart_<id>"
//   "bi" u64, "by" "bn" block-range lists ({"size", "list"}): initial ranges for receiver
//         instance "bi" and for any other instance, added by addInitialBlockRanges
// An RPC manifest ("t" 1) has "v", "t", "g"/"f", "id", "ud", the credentials, "su", "sk", "sm",
// and "c" (command, string) with "cp" (parameters, object of strings).
//
// The set's data is the files' bytes in "fp" order, the first from "o", the others from 0; it
// ends after "s" bytes, possibly inside the last file, which then continues in the next set.
//
// Text layout of the set writers: the indented JSON writer (one blank per level) with arrays
// on one line; the file sub-transfer handler finds the per-entry flags as the first literal
// `"ff":` and the array after it.
//
// A vq::Manifest has no lock: one thread fills it (load or parse), after which any number of
// threads may read it until it is cleared or read again.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/types.h"
#include "server/manifests/manifestpair.h"
#include "server/net/block.h"
#include "server/receiver/receiverstaging.h"
#include "server/users/pathresolution.h"
#include "server/users/user.h"

namespace vq {

// Block numbers of a set are 32-bit: a set carries at most 256 x 4294967295 bytes.
constexpr u64 kMaxSetDataSize = 1099511627520ull;
constexpr u32 kManifestVersion = 3;
constexpr u32 kNoFileType = 0xFFFFFFFFu;
constexpr const char* kPartFileDirPrefix = ".qorpart_";

class Manifest {
public:
    enum Result : u32 {
        Result_Ok = 0,
        Result_Invalid = 1,
        Result_UnsupportedVersion = 2,
        Result_PathError = 3,
        Result_AuthFailed = 4,
        Result_ImpersonationFailed = 5,
    };

    enum ParseFlags : u32 {
        // Resolve paths in the user's sandbox and impersonate it, unless ManifestFlags_NoWrite.
        ParseFlags_Sandbox = 0x1,
        // With Sandbox: the paths are existing sources; sandboxing applies even with NoWrite.
        ParseFlags_Sources = 0x2,
        ParseFlags_Authenticate = 0x4,
        // With Authenticate: log on with the manifest's credentials, else anonymously.
        ParseFlags_UseCredentials = 0x8,
        ParseFlags_AllowStaging = 0x10,
        ParseFlags_RefuseSplitToCloud = 0x20,
    };

    // The flags word ("g"). Bits not named here are carried unchanged.
    enum ManifestFlags : u32 {
        ManifestFlags_NoWrite = 0x1,
        ManifestFlags_Indirect = 0x2,  // set by the reader: staging area or an S3 entry
        ManifestFlags_Checksums = 0x4,
        ManifestFlags_WaitForFiles = 0x8,
        ManifestFlags_Completion = 0x10,
        ManifestFlags_FullFlags = 0x20,
        ManifestFlags_PreserveMtime = 0x40,
        ManifestFlags_SkipNewer = 0x80,
        ManifestFlags_SkipFailedFiles = 0x100,
    };

    // Per-entry flags ("ff"); any bit of FileFlags_FailedMask marks a file that failed.
    enum FileFlags : u32 {
        FileFlags_Executable = 0x1,
        FileFlags_MultipartSplit = 0x2,
        FileFlags_FailedMask = 0xF8,
    };

    // A file with data: its resolved record and where its bytes lie in the set.
    struct FileEntry : ResolvedPath {
        u64 pathHash = 0;                  // fnv1a64 of resolved
        boost::filesystem::path writePath; // the part file with part files, else resolved
        u64 writePathHash = 0;
        u64 size = 0;                      // the whole file's size
        u64 mtime = 0;
        u64 startOffset = 0;               // byte of the file where the set's data begins
        u64 startPosition = 0;             // position of that byte within the set's data

        FileEntry() = default;
        FileEntry(const ResolvedPath& record, const std::string& partDirName, u64 size, u64 mtime,
                  u64 startOffset, u64 startPosition);
    };

    struct TokenData {
        User::Ptr user;
        std::string session;
    };

    using CredentialCheck = std::function<bool(const std::string& user, const std::string& password)>;
    using TokenCheck = std::function<bool(const std::string& token, const std::string& password,
                                          TokenData* data)>;

    Manifest() = default;
    ~Manifest() = default;
    Manifest(Manifest&&) = default;
    Manifest& operator=(Manifest&&) = default;
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    // Back to the state of a new object; releases the user and the staging area.
    void clear();

    // The sending side's own manifests: clears, attaches user (may be null), parses with flags
    // 0, no hooks and no staging.
    [[nodiscard]] Result load(const std::string& text, const User::Ptr& user);
    // Reads text into this (cleared) object; on failure error() says why. The calling thread
    // may be left impersonating the manifest's user, whatever the result: the caller reverts.
    [[nodiscard]] Result parse(const std::string& text, u32 flags,
                               const CredentialCheck& credentialCheck,
                               const TokenCheck& tokenCheck, ReceiverStaging* staging);

    // Whether paths are resolved in the user's sandbox under impersonation.
    static bool shouldImpersonate(u32 parseFlags, u32 manifestFlags);

    // Resolves one destination path into *out; Result_Ok or Result_PathError (error() set).
    [[nodiscard]] Result resolveDestination(const boost::filesystem::path& root,
                                            const boost::filesystem::path& path,
                                            ResolvedPath* out, u32 parseFlags, u32 manifestFlags,
                                            CanonicalPathCache* cache);
    // Each path trimmed of ASCII white space at both ends, resolved and appended to *list;
    // the first failure ends the loop.
    [[nodiscard]] Result resolveDestinations(const boost::filesystem::path& root,
                                             const std::vector<std::string>& paths,
                                             std::vector<ResolvedPath>* list, u32 parseFlags,
                                             u32 manifestFlags, CanonicalPathCache* cache);

    // An RPC manifest, or a file set with at least one entry.
    bool isValid() const;
    u64 size() const { return mSize; }
    // The index in fileList() of the file whose data covers position (< size()); fileList()
    // size when the position lies beyond every file (a broken precondition, reported).
    size_t fileIndexAt(u64 position) const;
    // The entry's "ff" flags; 0 when the manifest has none (or the index is beyond them).
    u32 fileFlags(size_t index) const;
    // Entry i in entry order (files, empty files, empty directories); null past the last.
    const ResolvedPath* entryAt(size_t index) const;
    size_t entryCount() const {
        return mFileList.size() + mEmptyFiles.size() + mEmptyDirs.size();
    }
    // The "by" list for the receiver instance "bi", else the "bn" list.
    const BlockRangeList& initialBlockRanges(u64 instanceId) const;
    // Appends a file after the last one; false (nothing appended) when startOffset exceeds
    // size or the start position does not fit in 64 bits.
    [[nodiscard]] bool addFile(const ResolvedPath& record, const std::string& partDirName,
                               u64 size, u64 mtime, u64 startOffset);

    // Attaches the user a parse without authentication runs with.
    void setUser(const User::Ptr& user) { mUser = user; }

    u32 type() const { return mType; }
    const std::string& error() const { return mError; }
    const std::vector<FileEntry>& fileList() const { return mFileList; }
    const std::vector<ResolvedPath>& emptyDirs() const { return mEmptyDirs; }
    const std::vector<ResolvedPath>& emptyFiles() const { return mEmptyFiles; }
    const std::vector<u64>& emptyFileTimes() const { return mEmptyFileTimes; }
    const std::vector<u32>& fileFlagList() const { return mFileFlagList; }
    const std::vector<u64>& overallIndexes() const { return mOverallIndexes; }
    const std::string& partFileDirName() const { return mPartFileDirName; }
    u32 setIndex() const { return mSetIndex; }
    u32 setCount() const { return mSetCount; }
    const ReceiverStaging::Directory& stagingArea() const { return mStaging; }
    const boost::filesystem::path& destinationRoot() const { return mDestinationRoot; }
    u32 flags() const { return mFlags; }
    u32 partFileWord() const { return mPartFileWord; }
    u32 overwriteMode() const { return mOverwriteMode; }
    u64 fileTimeResolution() const { return mFileTimeResolution; }
    const std::string& transferId() const { return mTransferId; }
    const std::map<std::string, std::string>& userData() const { return mUserData; }
    const std::string& cleanupToken() const { return mCleanupToken; }
    i32 fileType() const { return mFileType; }
    bool hasFileSystemEntries() const { return mHasFileSystemEntries != 0; }
    bool hasS3Entries() const { return mHasS3Entries != 0; }
    bool hasInitialRanges() const { return mHasInitialRanges != 0; }
    u64 receiverInstanceId() const { return mReceiverInstanceId; }
    const std::string& rpcCommand() const { return mRpcCommand; }
    const std::map<std::string, std::string>& rpcParameters() const { return mRpcParameters; }
    const User::Ptr& user() const { return mUser; }
    const std::string& senderUser() const { return mSenderUser; }
    const std::string& senderToken() const { return mSenderToken; }
    u64 startTime() const { return mStartTime; }
    // The text names a password ("p") or a token ("k"), whether or not this parse used them.
    bool carriesCredentials() const { return mCarriesCredentials != 0; }

private:
    class Reader;
    friend class Reader;

    u32 mType = 0;
    std::string mError;
    std::vector<FileEntry> mFileList;
    std::vector<ResolvedPath> mEmptyDirs;
    std::vector<ResolvedPath> mEmptyFiles;
    std::vector<u64> mEmptyFileTimes;
    u64 mSize = 0;
    std::vector<u32> mFileFlagList;
    std::vector<u64> mOverallIndexes;
    std::string mPartFileDirName;
    u32 mSetIndex = 0;
    u32 mSetCount = 0;
    ReceiverStaging::Directory mStaging;
    boost::filesystem::path mDestinationRoot;
    u32 mFlags = 0;
    u32 mPartFileWord = 0;
    u32 mOverwriteMode = 1;
    u64 mFileTimeResolution = 0;
    std::string mTransferId;
    std::map<std::string, std::string> mUserData;
    std::string mCleanupToken;
    i32 mFileType = -1;
    u8 mHasFileSystemEntries = 0;
    u8 mHasS3Entries = 0;
    u8 mHasInitialRanges = 0;
    u8 mCarriesCredentials = 0;
    u64 mReceiverInstanceId = 0;
    BlockRangeList mRangesForInstance;
    BlockRangeList mRangesForOthers;
    std::string mRpcCommand;
    std::map<std::string, std::string> mRpcParameters;
    User::Ptr mUser;
    std::string mSenderUser;
    std::string mSenderToken;
    u64 mStartTime = 0;
};

// 64-bit FNV-1a of a path's bytes, each sign-extended: the key of open files and part files.
u64 manifestPathHash(const boost::filesystem::path& path);

// ---- writers ----

// One set as the manifest maker builds it: the writers' input. Texts are UTF-8 paths in
// generic form. In a set, flags and indexes already list every entry in entry order; in the
// full set of a transfer (completion manifests) they hold the files only and the empty
// entries' values wait in emptyFileFlags / emptyDirFlags and the index lists.
struct ManifestSet {
    u32 type = kNoFileType;  // "ft"
    u64 size = 0;            // "s"
    u64 offset = 0;          // "o"
    std::vector<std::string> emptyDirs;   // "ed"
    std::vector<std::string> emptyFiles;  // "ef"
    std::vector<u64> sizes;               // "fs"
    std::vector<u64> emptyDirTimes;       // kept, not written
    std::vector<u64> emptyFileTimes;      // "eft"
    std::vector<u64> times;               // "mt"
    std::vector<u32> flags;               // "ff"
    std::vector<u64> emptyDirIndexes;
    std::vector<u64> emptyFileIndexes;
    std::vector<u64> indexes;             // "fi"
    std::vector<std::string> sources;      // read manifest "fp"
    std::vector<std::string> destinations; // write manifest "fp"
    std::vector<u32> emptyFileFlags;
    std::vector<u32> emptyDirFlags;
};

// The values every manifest of one transfer carries.
struct ManifestOptions {
    std::string destinationRoot;  // "r"
    std::string userName;         // "u"
    std::string password;         // "p"
    std::string token;            // "k"
    std::string senderUser;       // "su"
    std::string senderToken;      // "sk"
    u64 creationTime = 0;         // "sm"
    u32 flags = 0;                // "g" (and "f")
    u32 partFiles = 0;            // "pf"
    u32 overwriteMode = 1;        // "ow"
    u64 timeResolution = 0;       // "fr"
    std::string transferId;       // "id"
    std::map<std::string, std::string> userData;  // "ud"
    std::string cleanupToken;     // "ct"
    std::string stagingArea;      // "st"
};

// The read and the write manifest of one set.
ManifestPair writeSetManifests(const ManifestSet& set, const ManifestOptions& options,
                               u32 setIndex, u32 setCount);
// The completion pair of a transfer of setCount sets from its full set: every entry, no data
// ("s" 0), "i" and "ss" both setCount, flags with ManifestFlags_Completion.
ManifestPair writeCompletionManifests(ManifestSet fullSet, u32 setCount,
                                      const ManifestOptions& options);
// *out = text with "bi", "by" and "bn" added after its members (now in key order; earlier
// "bi", "by" or "bn" members are replaced). False, *out untouched, when text is no JSON
// object or a list cannot be written.
[[nodiscard]] bool addInitialBlockRanges(std::string* out, const std::string& text,
                                         u64 instanceId, const BlockRangeList& forInstance,
                                         const BlockRangeList& forOthers);

} // namespace vq

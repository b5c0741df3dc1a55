// The manifest reader: checks a manifest text step by step, authenticates its user, acquires a
// staging area, impersonates, and resolves every path of the set into the object's entries.
#include <exception>
#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "arch/log.h"
#include "arch/relativepath.h"
#include "server/manifests/manifest.h"
#include "server/net/id.h"

namespace fs = boost::filesystem;

namespace vq {

namespace {

constexpr const char* kSizeMismatch =
    "Invalid manifest: file sizes do not match the total manifest size.";
constexpr const char* kBadInitialRanges = "Failed to retreive initial block ranges.";

// Empty, or the 44 characters of a clean-up token.
bool isCleanupToken(const std::string& text) {
    // An empty text passes because "ct" is optional: a manifest without it leaves the token string
    // empty.
    if (text.empty())
        return true;
    if (text.size() != 44)
        return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '+';
        if (!ok)
            return false;
    }
    return true;
}

// Cuts white space at both ends and keeps it inside: " a b\n" gives "a b", and a text of spaces
// alone gives an empty string. resolveDestinations applies it to the "ed" and "ef" paths; the "fp"
// paths are resolved untrimmed.
std::string trimAsciiSpace(const std::string& text) {
    static const char kSpace[] = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// The path without its root name ("//host") and leading separators, taken by bytes (boost's
// relative_path() would stop at a NUL).
fs::path relativePart(const fs::path& path) {
    const std::string& text = path.native();
    size_t pos = 0;
    // Exactly two leading slashes start a root name; three or more are plain separators.
    // "//host/a/b" gives "a/b", "///a" gives "a", and "//host" alone gives an empty path.
    if (text.size() > 2 && text[0] == '/' && text[1] == '/' && text[2] != '/') {
        pos = text.find('/', 2);
        if (pos == std::string::npos)
            return fs::path();
    }
    pos = text.find_first_not_of('/', pos);
    return pos == std::string::npos ? fs::path() : fs::path(text.substr(pos));
}

bool anySplitFlag(const std::vector<u32>& flags) {
    for (u32 f : flags) {
        if (f & Manifest::FileFlags_MultipartSplit)
            return true;
    }
    return false;
}

// The ranges name blocks of the set's data only: the last one ends before block ceil(s / 256).
bool rangesFitSize(const BlockRangeList& list, u64 size) {
    if (list.empty())
        return true;
    // Rounded up by a remainder test, since adding 255 first could wrap for a size near the 64-bit
    // limit. For 600 bytes this is 2 + 1 = 3 blocks, numbered 0 to 2. endBlock is inclusive, so 2
    // fits and 3 does not. Testing back() alone relies on the ranges being in ascending order.
    const u64 blocks = size / 256 + (size % 256 != 0 ? 1 : 0);
    return list.ranges().back().endBlock < blocks;
}

} // namespace

// One read of a text into a manifest; lives for one parse call.
class Manifest::Reader {
public:
    // The two checks are held by reference and the registry by pointer, so they must outlive the
    // reader. This holds because parse() keeps the reader on its own stack.
    Reader(Manifest& m, u32 flags, const CredentialCheck& credentialCheck,
           const TokenCheck& tokenCheck, ReceiverStaging* staging)
        : m(m), mParseFlags(flags), mCredentialCheck(credentialCheck), mTokenCheck(tokenCheck),
          mStagingRegistry(staging) {}

    Result run(const std::string& text);

private:
    // Leaves what the read has already stored in the manifest; only the message and the code tell
    // of the failure.
    Result fail(Result code, const std::string& message) {
        m.mError = message;
        return code;
    }
    // The three failures after which nothing of the read may be used.
    Result clearAndFail(const std::string& message) {
        // The message is set after clear(), so that it stands whatever clear() resets.
        m.clear();
        m.mError = message;
        return Result_Invalid;
    }
    Result authenticate();
    Result readFileSet();
    Result checkDataSize();

    Manifest& m;
    const u32 mParseFlags;
    const CredentialCheck& mCredentialCheck;
    const TokenCheck& mTokenCheck;
    ReceiverStaging* mStagingRegistry;

    // Points into the JsonReader that is local to run(), so it is valid only while run() is on the
    // stack.
    const w4::JsonNode* mRoot = nullptr;
    // Working copies of type, flags and id. run() hands them to the manifest as its last step, and
    // readFileSet() may add flag bits before that.
    u32 mType = 0;
    u32 mFlags = 0;
    std::string mTransferId;
    bool mTokenMode = false;
    std::string mUserName;
    std::string mPassword;
    std::string mToken;
    // Set only when a token logon succeeded. readFileSet() then holds the user to the staging area
    // named by mTokenData.session.
    bool mHaveTokenData = false;
    TokenData mTokenData;
};

Manifest::Result Manifest::parse(const std::string& text, u32 flags,
                                 const CredentialCheck& credentialCheck,
                                 const TokenCheck& tokenCheck, ReceiverStaging* staging) {
    // Standard exceptions, among them those the throwing JSON reader raises for a value of the
    // wrong kind, become Result_Invalid here. The methods below can therefore test the result of
    // get() for an absent key alone.
    Reader reader(*this, flags, credentialCheck, tokenCheck, staging);
    try {
        return reader.run(text);
    } catch (const std::exception& e) {
        mError = std::string("Failed to parse manifest: ") + e.what();
        return Result_Invalid;
    }
}

// Goes from the cheap checks to the costly ones: format, version, flags and id first, then the
// logon, then the file set or the RPC command. The logon has to precede the file set, because
// staging, impersonation and path resolution all work with m.mUser.
Manifest::Result Manifest::Reader::run(const std::string& text) {
    // Throwing mode: a value of the wrong kind or range ends the read (caught in parse).
    w4::JsonReader json(true);
    if (!json.parse(text, 0))
        return fail(Result_Invalid, "Failed to load manifest.");
    const w4::JsonNode& root = json.root();
    if (!root.isMapping())
        return fail(Result_Invalid, "Invalid manifest format - root type should be a map.");
    mRoot = &root;
    // Done before the version and the other members are checked, so the mark is there even if one
    // of those checks ends the read. Only a non-empty scalar counts: the writer puts "p" and "k"
    // into every manifest, also when they are empty.
    for (const char* key : {"p", "k"}) {
        const w4::JsonNode* node = root.find(key);
        if (node && node->isScalar() && !node->string().empty())
            m.mCarriesCredentials = 1;
    }

    u32 version = 0;
    if (!root.get<u32>("v", version))
        return fail(Result_Invalid, "Failed to retrieve version.");
    if (version != kManifestVersion)
        return fail(Result_UnsupportedVersion, "Unknown manifest version.");

    // An absent "t" leaves 0, a file set; 1 is an RPC command.
    root.get<u32>("t", mType);
    if (mType > 1)
        return fail(Result_Invalid, "Unknown manifest type.");

    // "g" holds the full flag word and wins if present. Without it only the NoWrite bit of "f" is
    // taken over, so other bits set there have no effect.
    if (!root.get<u32>("g", mFlags)) {
        u32 f = 0;
        if (!root.get<u32>("f", f))
            return fail(Result_Invalid, "Failed to retrieve flags.");
        mFlags = f & ManifestFlags_NoWrite;
    }

    if (!root.get<std::string>("id", mTransferId))
        return fail(Result_Invalid, "Failed to retrieve transfer id.");
    // The id names the part-file directory and the receiver's records: only our own form.
    if (!isObjectIdText(mTransferId))
        return fail(Result_Invalid, "Invalid transfer id.");

    root.get("ud", m.mUserData);

    // Token mode needs both a token check from the caller and a non-empty "k". A manifest with an
    // empty "k" falls back to user name and password, which are then required.
    if (mTokenCheck) {
        root.get<std::string>("k", mToken);
        mTokenMode = !mToken.empty();
    }
    if (!mTokenMode) {
        if (!root.get<std::string>("u", mUserName))
            return fail(Result_Invalid, "Failed to retrieve user name.");
        if (!root.get<std::string>("p", mPassword))
            return fail(Result_Invalid, "Failed to retrieve user password.");
    } else {
        // Optional here: the password is handed to the token check together with the token, and
        // the user name is not read at all.
        root.get<std::string>("p", mPassword);
    }

    // Without this flag m.mUser stays as the caller left it, possibly null; the later steps test
    // for that.
    if (mParseFlags & ParseFlags_Authenticate) {
        Result r = authenticate();
        if (r != Result_Ok)
            return r;
    }

    root.get<std::string>("su", m.mSenderUser);
    root.get<std::string>("sk", m.mSenderToken);
    root.get<u64>("sm", m.mStartTime);

    if (mType == 0) {
        Result r = readFileSet();
        if (r != Result_Ok)
            return r;
    } else {
        // Both the command and its parameters must be there; with either one absent the manifest
        // is cleared rather than left half filled.
        const bool command = root.get<std::string>("c", m.mRpcCommand);
        if (!command || !root.get("cp", m.mRpcParameters))
            return clearAndFail("Invalid manifest: bad RPC command parameters.");
    }

    // Published last, so a read that fails never puts its type, flags or id into the manifest.
    m.mType = mType;
    m.mFlags = mFlags;
    m.mTransferId = mTransferId;
    return Result_Ok;
}

// Picks one way to log on: anonymous if credentials are not to be used, then token, then the
// caller's credential check, then a named user with the password. The branches ignore what
// authenticate() returns; the isAuthed() test at the end decides for all of them, and a user left
// null by a refused token fails there too.
Manifest::Result Manifest::Reader::authenticate() {
    // Only this logon counts: a user attached before the call is never taken as authenticated.
    m.mUser.reset();
    if (!(mParseFlags & ParseFlags_UseCredentials)) {
        m.mUser = User::makeAnonymousUser();
        (void)m.mUser->authenticate("");
    } else if (mTokenMode) {
        // Tokens are accepted for file sets only; an RPC command that carries one is refused
        // before the token check is called.
        if (mType != 0)
            return fail(Result_Invalid, "Transfer does not support auth tokens.");
        TokenData data;
        // The token data is collected in a local and moved to the member only after the logon
        // holds, so a refused token leaves no session behind for the staging check.
        if (mTokenCheck(mToken, mPassword, &data) && data.user) {
            m.mUser = data.user;
            (void)m.mUser->authenticate("");
            // Keyed on the state, not the call: a user the check already logged on is refused
            // a second logon, yet must still be held to its own staging area.
            if (m.mUser->isAuthed()) {
                mTokenData = std::move(data);
                mHaveTokenData = true;
            }
        }
    } else if (mCredentialCheck && mCredentialCheck(mUserName, mPassword)) {
        // The caller's check has already accepted the name and password, so the process user needs
        // no password of its own.
        m.mUser = User::makeProcessUser(RootPath());
        (void)m.mUser->authenticate("");
    } else {
        m.mUser = User::makeNamedUser(mUserName);
        (void)m.mUser->authenticate(mPassword);
    }
    if (!m.mUser || !m.mUser->isAuthed())
        return fail(Result_AuthFailed, "Auth failed.");
    return Result_Ok;
}

// The order matters. Staging may replace the user and add a flag, then impersonation starts, and
// only then are paths resolved. The file type must also be stored before the first path, since
// resolveDestination() compares against it. Most scalar members reach the manifest at the end,
// while resolved entries are added as the loop goes.
Manifest::Result Manifest::Reader::readFileSet() {
    const w4::JsonNode& root = *mRoot;

    root.get<std::string>("ct", m.mCleanupToken);
    if (!isCleanupToken(m.mCleanupToken))
        return fail(Result_Invalid, "Invalid clean-up token.");
    std::string destinationRoot;
    root.get<std::string>("r", destinationRoot);
    const fs::path destRoot(destinationRoot);

    if (mParseFlags & ParseFlags_AllowStaging) {
        std::string area;
        root.get<std::string>("st", area);
        if (!area.empty()) {
            // The name is checked before it goes to the registry, since it selects a directory.
            if (!isStagingAreaName(area))
                return fail(Result_PathError, "Invalid staging area name.");
            if (!mStagingRegistry)
                return fail(Result_PathError,
                            "Failed to create staging area. No staging manager provided.");
            // A token is bound to one session: with session "A" the manifest may name area "A" and
            // no other.
            if (mHaveTokenData && area != mTokenData.session)
                return fail(Result_PathError, "Token authenticated user does not have write "
                                              "permissions to staging area.");
            std::string error;
            // Acquired in the name of the user who logged on; this must happen before m.mUser is
            // replaced below.
            if (!mStagingRegistry->acquireDirectory(&m.mStaging, area, m.mUser, &error))
                return fail(Result_PathError, error);
            // From here on the set is handled by a process user whose root is the staging
            // directory, so the impersonation and the path resolution below are confined to it.
            RootPath confined;
            confined.path = m.mStaging.path().string();
            m.mUser = User::makeProcessUser(confined);
            (void)m.mUser->authenticate("");
            // Set before shouldImpersonate() is asked, which receives these flags.
            mFlags |= ManifestFlags_Indirect;
        }
    }

    u32 setIndex = 0;
    u32 setCount = 0;
    if (!root.get<u32>("i", setIndex))
        return fail(Result_Invalid, "Failed to retrieve set index.");
    if (!root.get<u32>("ss", setCount))
        return fail(Result_Invalid, "Failed to retrieve set size.");

    u64 size = 0;
    if (!root.get<u64>("s", size))
        return fail(Result_Invalid, "Failed to retrieve size.");
    // A completion manifest carries no data of its own. writeCompletionManifests() writes "s" as 0
    // to match.
    if (size != 0 && (mFlags & ManifestFlags_Completion))
        return fail(Result_Invalid, "Invalid manifest size.");

    // Applies to the first file only: the loop over the files gives each later one a start offset
    // of 0.
    u64 offset = 0;
    if (!root.get<u64>("o", offset))
        return fail(Result_Invalid, "Failed to retrieve offset.");

    // kNoFileType stands for an absent "ft" and is stored as -1, which switches the storage type
    // comparison off.
    u32 fileType = kNoFileType;
    root.get<u32>("ft", fileType);
    if (fileType != 0 && fileType != 1 && fileType != kNoFileType)
        return fail(Result_Invalid, "Invalid file type.");
    // Resolution compares each entry's storage type with it.
    m.mFileType = fileType == kNoFileType ? -1 : static_cast<i32>(fileType);

    u64 timeResolution = 0;
    root.get<u64>("fr", timeResolution);
    // An absent "ow" counts as mode 1, which part files exclude below. A manifest that sets bit 0
    // of "pf" must therefore name another mode explicitly.
    u32 overwriteMode = 1;
    root.get<u32>("ow", overwriteMode);
    if (overwriteMode > 3)
        return fail(Result_Invalid, "Invalid overwrite mode.");
    u32 partFileWord = 0;
    root.get<u32>("pf", partFileWord);
    // Only bit 0 decides here; the whole word is kept in mPartFileWord.
    const bool partFiles = (partFileWord & 1) != 0;
    // Safe to build into a name because run() has already held the id to the object id form. It
    // stays empty without part files.
    const std::string partDirName = partFiles ? kPartFileDirPrefix + mTransferId : std::string();
    if (overwriteMode == 1 && partFiles)
        return fail(Result_Invalid,
                    "Incompatible overwrite mode: cannot use overwrite same size with part files.");

    u64 instanceId = 0;
    // "bi" announces the block ranges, and "by" and "bn" must then both be present. Without "bi"
    // those two are ignored.
    if (root.get<u64>("bi", instanceId)) {
        const w4::JsonNode* forInstance = root.find("by");
        const w4::JsonNode* forOthers = root.find("bn");
        if (!forInstance || !forOthers)
            return fail(Result_Invalid, "Initial block ranges partially provided.");
        if (!readBlockRanges(m.mRangesForInstance, *forInstance) ||
            !readBlockRanges(m.mRangesForOthers, *forOthers))
            return fail(Result_Invalid, kBadInitialRanges);
        // Blocks beyond the set's data would be taken as received without existing.
        if (!(mFlags & ManifestFlags_Completion) &&
            (!rangesFitSize(m.mRangesForInstance, size) || !rangesFitSize(m.mRangesForOthers, size)))
            return fail(Result_Invalid, kBadInitialRanges);
        // Set only once both lists have been read and fit the size, so mHasInitialRanges marks
        // usable ranges.
        m.mReceiverInstanceId = instanceId;
        m.mHasInitialRanges = 1;
    }

    // Shared by the three groups of paths, so that they use one cache for the whole read.
    CanonicalPathCache cache;
    // Must come before the first resolution, which is to run with the user's rights, and after the
    // staging step, which may have changed the user.
    if (shouldImpersonate(mParseFlags, mFlags) && m.mUser && !m.mUser->impersonate())
        return fail(Result_ImpersonationFailed, "Failed to impersonate user.");

    std::vector<std::string> emptyDirs;
    if (root.get("ed", emptyDirs)) {
        Result r = m.resolveDestinations(destRoot, emptyDirs, &m.mEmptyDirs, mParseFlags, mFlags,
                                         &cache);
        if (r != Result_Ok)
            return r;
    }

    std::vector<std::string> emptyFiles;
    root.get("ef", emptyFiles);
    std::vector<u64> emptyFileTimes;
    // Absent times become one 0 for each file, so the count check below passes and both lists can
    // be walked by the same index.
    if (!root.get("eft", emptyFileTimes))
        emptyFileTimes.assign(emptyFiles.size(), 0);
    if (emptyFiles.size() != emptyFileTimes.size())
        return fail(Result_Invalid,
                    "Number of elements in emptyDirs and emptyDirMtimes are not the same.");
    Result r = m.resolveDestinations(destRoot, emptyFiles, &m.mEmptyFiles, mParseFlags, mFlags,
                                     &cache);
    if (r != Result_Ok)
        return r;
    m.mEmptyFileTimes = std::move(emptyFileTimes);

    std::vector<std::string> paths;
    // Required even for a set of empty files or directories alone, which then carries an empty
    // array.
    if (!root.get("fp", paths))
        return fail(Result_Invalid, "Failed to retrieve non-empty files.");
    std::vector<u64> sizes;
    if (!root.get("fs", sizes))
        return fail(Result_Invalid, "Failed to retrieve file sizes.");
    std::vector<u64> times;
    if (!root.get("mt", times))
        times.assign(paths.size(), 0);
    if (paths.size() != sizes.size() || paths.size() != times.size())
        return fail(Result_Invalid, "Number of elements in filePaths, fileSizes and fileMtimes "
                                    "are not the same.");

    // Flags and indexes cover the three groups together: 2 empty directories, 1 empty file and 3
    // files need at least 6 of each. Longer lists are accepted, which a completion read manifest
    // needs: it has no "ed" or "ef" but carries the flags of those entries.
    const size_t entries = emptyDirs.size() + emptyFiles.size() + paths.size();
    std::vector<u32> fileFlags;
    if (root.get("ff", fileFlags) && fileFlags.size() < entries)
        return fail(Result_Invalid, "Incorrect number of file flags.");
    std::vector<u64> overallIndexes;
    if (root.get("fi", overallIndexes) && overallIndexes.size() < entries)
        return fail(Result_Invalid, "Incorrect number of file flags.");

    if (!partFiles && overwriteMode == 2 && anySplitFlag(fileFlags))
        return fail(Result_Invalid,
                    "File backup is not supported with large files unless part files are used.");

    m.mFileList.reserve(m.mFileList.size() + paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        // With offset 512 a first file of 513 bytes passes and one of 512 is refused, as nothing
        // of it would be left to send. With offset 0 the same test refuses a file of size 0; such
        // files belong in "ef". checkDataSize() relies on this when it subtracts startOffset from
        // size.
        const u64 startOffset = i == 0 ? offset : 0;
        if (sizes[i] <= startOffset)
            return clearAndFail("Invalid manifest: start position of file " + paths[i] +
                                " is bigger than the file.");
        ResolvedPath record;
        r = m.resolveDestination(destRoot, fs::path(paths[i]), &record, mParseFlags, mFlags,
                                 &cache);
        if (r != Result_Ok)
            return r;
        if (!m.addFile(record, partDirName, sizes[i], times[i], startOffset))
            return clearAndFail(kSizeMismatch);
    }

    // Stored before the check, because checkDataSize() reads it from the manifest.
    m.mSize = size;
    r = checkDataSize();
    if (r != Result_Ok)
        return r;

    // mHasS3Entries was set while the paths were resolved. The flag is added after that, so the
    // resolution above ran with the flags as they were before.
    if (m.mHasS3Entries) {
        if ((mParseFlags & ParseFlags_RefuseSplitToCloud) && anySplitFlag(fileFlags))
            return fail(Result_Invalid, "File too large to be transfered to its sandbox.");
        mFlags |= ManifestFlags_Indirect;
    }

    // Nothing below can refuse the manifest any more, so the remaining values are stored together.
    m.mDestinationRoot = destRoot;
    m.mSetIndex = setIndex;
    m.mSetCount = setCount;
    m.mOverwriteMode = overwriteMode;
    m.mPartFileWord = partFileWord;
    m.mFileFlagList = std::move(fileFlags);
    m.mOverallIndexes = std::move(overallIndexes);
    m.mFileTimeResolution = timeResolution;
    m.mPartFileDirName = partDirName;
    return Result_Ok;
}

// "s" against the entries: within the last file's data, at most what 32-bit block numbers
// reach, 0 without files; and the last file's end must fit in 64 bits, so that no position
// arithmetic on the entries can wrap.
Manifest::Result Manifest::Reader::checkDataSize() {
    const u64 size = m.mSize;
    bool ok = true;
    u64 end = 0;
    if (!m.mFileList.empty()) {
        const FileEntry& last = m.mFileList.back();
        // For a last file at position 1024 with size 1000 and offset 0, end is 2024 and "s" must
        // lie in 1025 to 2024. A smaller value than end is allowed, so a set may stop inside its
        // last file. A completion manifest has "s" 0 and is tested for the overflow alone.
        ok = !__builtin_add_overflow(last.startPosition, last.size - last.startOffset, &end);
        if (ok && !(mFlags & ManifestFlags_Completion))
            ok = size > last.startPosition && size <= end;
    } else if (!(mFlags & ManifestFlags_Completion)) {
        ok = size == 0;
    }
    if (!(mFlags & ManifestFlags_Completion))
        ok = ok && size <= kMaxSetDataSize;
    return ok ? Result_Ok : clearAndFail(kSizeMismatch);
}

// Joins one path to the destination root and, if shouldImpersonate() says so, has the user resolve
// it and checks the outcome. Writes *out only on success and otherwise leaves the reason in
// mError. It also notes which kind of storage was met, which readFileSet() reads after the loop.
Manifest::Result Manifest::resolveDestination(const fs::path& root, const fs::path& path,
                                              ResolvedPath* out, u32 parseFlags,
                                              u32 manifestFlags, CanonicalPathCache* cache) {
    QV_CHECK_FATAL_MSG(nullptr != out, "nullptr != outPath");
    const bool sandboxed = shouldImpersonate(parseFlags, manifestFlags);
    fs::path text;
    if (!sandboxed) {
        // Stripping the path's own root keeps it below the destination: "/data" with "//host/a"
        // gives "/data/a". Without a destination root the path is used as given.
        text = root.empty() ? path : root / relativePart(path);
    } else if (!appendRelativePath(root, path, &text)) {
        mError = "Root file names are incompatible with destination path: " + path.string() + ".";
        return Result_PathError;
    }

    ResolvedPath record(path);
    record.resolved = text;
    if (sandboxed) {
        // Without a user the joined text stands as the resolved path, but it still has to pass the
        // absolute path test below.
        if (mUser) {
            ResolvedPath lookup(text);
            std::string error;
            if (!mUser->resolvePath(lookup, &error, cache,
                                    (parseFlags & ParseFlags_Sources) == 0, true)) {
                mError = error;
                return Result_PathError;
            }
            record.resolved = lookup.resolved;
            record.root = lookup.root;
            record.status = lookup.status;
        }
        // An S3 path is judged by its own rule: empty or starting with a slash counts as absolute.
        // The empty test must come first, as it guards the access to the first character.
        const bool inS3 = record.root != nullptr && record.root->spec.type == PathType_S3;
        const bool absolute = inS3 ? record.resolved.empty() || record.resolved.native()[0] == '/'
                                   : isAbsolutePath(record.resolved);
        if (!absolute) {
            mError = "Resolved path is not absolute: " + text.string() + ".";
            return Result_PathError;
        }
        if (mFileType != -1 && record.storageType() != static_cast<u32>(mFileType)) {
            mError = "Incoming path is not the correct file type.";
            return Result_PathError;
        }
    }
    if (record.storageType() == PathType_S3)
        mHasS3Entries = 1;
    else
        mHasFileSystemEntries = 1;
    *out = std::move(record);
    return Result_Ok;
}

// Stops at the first path that fails; entries resolved before it stay in the list. An empty input
// list succeeds and adds nothing, so callers need not test for it.
Manifest::Result Manifest::resolveDestinations(const fs::path& root,
                                               const std::vector<std::string>& paths,
                                               std::vector<ResolvedPath>* list, u32 parseFlags,
                                               u32 manifestFlags, CanonicalPathCache* cache) {
    for (const std::string& text : paths) {
        ResolvedPath record;
        Result r = resolveDestination(root, fs::path(trimAsciiSpace(text)), &record, parseFlags,
                                      manifestFlags, cache);
        if (r != Result_Ok)
            return r;
        list->push_back(std::move(record));
    }
    return Result_Ok;
}

} // namespace vq

/*
 * Holds a manifest's files, empty files and empty directories and answers lookups on them. Files
 * with data lie end to end in one range of positions: addFile gives each entry its start, and
 * fileIndexAt relies on that rising order for its binary search. Loading resets the object before
 * parsing.
 */
#include "server/manifests/manifest.h"

#include <algorithm>

#include "arch/fnv1a.h"
#include "arch/log.h"

namespace vq {

namespace {

// A caller's broken precondition, reported with the condition's text.
void reportCheck(const char* expression) {
    // Execution goes on after the report, so callers need their own fallback result.
    if (w4::logMessage(w4::LogLevel_DebugError, __FILE__, __LINE__, nullptr, expression, nullptr))
        w4::debugBreak();
}

} // namespace

// Hashes the path's text as it stands: "/a/b" and "/a//b" give different hashes.
u64 manifestPathHash(const boost::filesystem::path& path) { return w4::fnv1a64(path.native()); }

Manifest::FileEntry::FileEntry(const ResolvedPath& record, const std::string& partDirName,
                               u64 size_, u64 mtime_, u64 startOffset_, u64 startPosition_)
    : ResolvedPath(record), size(size_), mtime(mtime_), startOffset(startOffset_),
      startPosition(startPosition_) {
    pathHash = manifestPathHash(resolved);
    writePath = resolved;
    writePathHash = pathHash;
    if (!partDirName.empty()) {
        // Joined by components: the parent "/" gives "/.qorpart_<id>/a", never "//...", which
        // would name a host.
        writePath = resolved.parent_path() / partDirName / resolved.filename();
        writePathHash = manifestPathHash(writePath);
    }
}

void Manifest::clear() { *this = Manifest(); }

Manifest::Result Manifest::load(const std::string& text, const User::Ptr& user) {
    clear();
    // Set after clear(), which replaces the whole object.
    mUser = user;
    return parse(text, 0, CredentialCheck(), TokenCheck(), nullptr);
}

bool Manifest::shouldImpersonate(u32 parseFlags, u32 manifestFlags) {
    if (!(parseFlags & ParseFlags_Sandbox))
        return false;
    // Sources ignore ManifestFlags_NoWrite; it only matters for the other side.
    if (parseFlags & ParseFlags_Sources)
        return true;
    return !(manifestFlags & ManifestFlags_NoWrite);
}

bool Manifest::isValid() const {
    return mType != 0 || !mFileList.empty() || !mEmptyDirs.empty() || !mEmptyFiles.empty();
}

size_t Manifest::fileIndexAt(u64 position) const {
    if (!(isValid() && position < size()))
        reportCheck("isValid() && position >= 0 && position < size()");
    // The first entry whose data ends after position. Ends cannot overflow: the reader and
    // addFile check every start position and the last end.
    auto it = std::lower_bound(mFileList.begin(), mFileList.end(), position,
                               [](const FileEntry& e, u64 pos) {
                                   // With lengths 10 and 5, position 10 skips the first entry (0 +
                                   // 10 <= 10) and gives index 1. An entry with no data left is
                                   // never chosen.
                                   return e.startPosition + (e.size - e.startOffset) <= pos;
                               });
    if (it == mFileList.end())
        reportCheck("it != mFileList.end()");
    return static_cast<size_t>(it - mFileList.begin());
}

u32 Manifest::fileFlags(size_t index) const {
    // An empty list means no file has flags, so the index goes unchecked.
    if (mFileFlagList.empty())
        return 0;
    if (index >= mFileFlagList.size()) {
        reportCheck("index < mFileFlagList.size()");
        return 0;
    }
    return mFileFlagList[index];
}

// One index runs over the three lists in turn: with 3 files and 2 empty files, 4 is the second
// empty file and 5 the first empty directory. Past the end gives null.
const ResolvedPath* Manifest::entryAt(size_t index) const {
    const size_t files = mFileList.size();
    const size_t emptyFiles = mEmptyFiles.size();
    if (index < files)
        return &mFileList[index];
    index -= files;
    if (index < emptyFiles)
        return &mEmptyFiles[index];
    index -= emptyFiles;
    if (index < mEmptyDirs.size())
        return &mEmptyDirs[index];
    return nullptr;
}

const BlockRangeList& Manifest::initialBlockRanges(u64 instanceId) const {
    return instanceId == mReceiverInstanceId ? mRangesForInstance : mRangesForOthers;
}

bool Manifest::addFile(const ResolvedPath& record, const std::string& partDirName, u64 size,
                       u64 mtime, u64 startOffset) {
    // Keeps size - startOffset from wrapping below zero here and in fileIndexAt.
    if (size < startOffset)
        return false;
    u64 start = 0;
    if (!mFileList.empty()) {
        const FileEntry& last = mFileList.back();
        // The last entry's start plus its remaining data: start 100, size 50, offset 20 gives 130.
        // On overflow the list stays unchanged.
        if (__builtin_add_overflow(last.startPosition, last.size - last.startOffset, &start))
            return false;
    }
    mFileList.emplace_back(record, partDirName, size, mtime, startOffset, start);
    return true;
}

} // namespace vq

/*
 * Maps block numbers to pieces of files and moves the bytes between a stream and its storage. Both
 * directions find the entry holding a position, convert it to a file offset and loop until the
 * block is done; sending reads through the local mapper or the S3 download cache, receiving writes
 * through the file writer or the S3 upload. The base class keeps what both share: the attached
 * manifest, the flag words and the table of first failures. A manifest must be attached before
 * blocks move. Received data also waits until the create-files task has passed its entry, and
 * finish() collects the results of task, writer and upload.
 */
#include "server/files/filemanager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/cloud/s3manager.h"

namespace vq {

namespace {

// Relaxed order is enough for this counter: each stream only needs an id no other stream has, and
// no other data is published through it.
std::atomic<u64> sNextStreamId{0};

// A file outside the storage type its stream reads: local reads of an S3 root and cloud sets
// without an S3 manager.
const char* const kInvalidSandboxType = "Invalid sandbox type";

} // namespace

// ---- FileManager ---------------------------------------------------------------------------

FileManager::FileManager(S3Manager* s3)
    : mS3Manager(s3), mStreamId(sNextStreamId.fetch_add(1, std::memory_order_relaxed)) {}

FileManager::~FileManager() = default;

// The old set is dropped before the new one is examined, and mManifest is assigned only after the
// S3 checks pass, so an error return leaves the stream detached rather than on a half-accepted
// set. The caller keeps ownership, so the manifest must stay alive while it is attached.
StreamStatus FileManager::setManifest(Manifest* manifest)
{
    mManifest = nullptr;
    mUser.reset();
    {
        w4::MutexLock lock(mLock);
        mFileFlags.clear();
    }
    if (!manifest)
        return StreamStatus();
    // The S3 manager's threads must run before reads or uploads reach it. A purely local set skips
    // this step and therefore works with a null manager.
    if (manifest->hasS3Entries()) {
        if (!mS3Manager)
            return StreamStatus(StreamError_Resources);
        StreamStatus started = mS3Manager->startThreadPool();
        if (!started.ok())
            return started;
    }

    mManifest = manifest;
    mUser = manifest->user();
    // A peer's manifest may carry no "ff" at all: every entry still gets a word, so that
    // marking or testing any entry stays inside the vector.
    std::vector<u32> flags = manifest->fileFlagList();
    // With 5 entries and only 2 words in the list, the vector grows to 5 and the last three words
    // are 0. A longer list is kept as it is.
    if (flags.size() < manifest->entryCount())
        flags.resize(manifest->entryCount(), 0);
    // The list is built before the lock is taken, so other threads wait only for the move, not for
    // the copy out of the manifest.
    w4::MutexLock lock(mLock);
    mFileFlags = std::move(flags);
    return StreamStatus();
}

u64 FileManager::size() const
{
    return mManifest && mManifest->isValid() ? mManifest->size() : 0;
}

std::string FileManager::errorText(const StreamStatus& status) const
{
    if (status.ok())
        return std::string();
    std::string text = status.text();
    // A status without a file, or with an index outside the attached set, falls through to the
    // plain text. The bound check comes first because entryAt is handed the index unchecked.
    if (status.fileIndex != NO_FILE_INDEX && mManifest && mManifest->isValid() &&
        status.fileIndex < mManifest->entryCount()) {
        if (const ResolvedPath* entry = mManifest->entryAt(size_t(status.fileIndex))) {
            text += " (file: ";
            text += entry->input.string();
            text += ")";
        }
    }
    return text;
}

std::vector<u32> FileManager::fileFlagWords() const
{
    w4::MutexLock lock(mLock);
    return mFileFlags;
}

u32 FileManager::fileFlagWord(u64 index) const
{
    w4::MutexLock lock(mLock);
    // An index without a word reads as 0, the same as a file without marks.
    return index < mFileFlags.size() ? mFileFlags[size_t(index)] : 0;
}

void FileManager::markFailed(u64 index, u32 mark, const StreamStatus& status)
{
    w4::MutexLock lock(mLock);
    if (index < mFileFlags.size())
        mFileFlags[size_t(index)] |= mark;
    else
        QV_LOG_DEBUG_ERROR("File flags: index %llu beyond %zu entries.",
                           static_cast<unsigned long long>(index), mFileFlags.size());
    // An entry already present is left alone, so a second failure of file 3 changes neither the
    // table nor the generation. An index beyond the flag words is still recorded here. The counter
    // moves after the insert and under the lock, so a reader that sees the new value and then
    // copies the table finds the new entry.
    if (mFailedFiles.try_emplace(index, status).second)
        mFailedGeneration.fetch_add(1, std::memory_order_release);
}

void FileManager::addFileMark(u64 index, u32 mark)
{
    w4::MutexLock lock(mLock);
    // An index outside the set is dropped silently here, since it was reported from outside and
    // has no word to mark.
    if (index < mFileFlags.size())
        mFileFlags[size_t(index)] |= mark;
}

bool FileManager::isFileFailed(u64 index) const
{
    // Marks alone do not make a file failed: without skipping, the answer is false whatever the
    // word holds, and callers go on to report errors instead of replacing data by zeros.
    if (!mSkipFailedFiles)
        return false;
    w4::MutexLock lock(mLock);
    return index < mFileFlags.size() &&
           (mFileFlags[size_t(index)] & Manifest::FileFlags_FailedMask) != 0;
}

FailedFileTable FileManager::failedFiles() const
{
    w4::MutexLock lock(mLock);
    return mFailedFiles;
}

// ---- SenderFileManager ---------------------------------------------------------------------

SenderFileManager::SenderFileManager(S3Manager* s3, FileMapper* mapper, u32 transferFlags)
    : FileManager(s3), mMapper(mapper)
{
    mSkipFailedFiles = (transferFlags & TransferFlag_SkipFailedFiles) != 0;
}

SenderFileManager::~SenderFileManager()
{
    // Before anything of this stream goes: pieces still running mark nothing in it.
    detachDownloads();
    releaseFiles();
}

bool SenderFileManager::isCloudSet() const
{
    // The set's type decides for all its entries at once. readBlock makes the same choice, so
    // prefetching and reading agree on which sets go through the download cache.
    return mManifest && mManifest->isValid() && mManifest->fileType() == PathType_S3;
}

// Lets the S3 side translate a stream position into a file. The path handed out points into the
// manifest's own list, so it is valid only while that manifest stays attached and unchanged.
bool SenderFileManager::segmentAt(u64 position, Segment* out) const
{
    if (!mManifest)
        return false;
    const std::vector<Manifest::FileEntry>& files = mManifest->fileList();
    const size_t i = mManifest->fileIndexAt(position);
    if (i >= files.size())
        return false;
    const Manifest::FileEntry& file = files[i];
    out->path = &file;
    out->fileSize = file.size;
    out->startOffset = file.startOffset;
    out->startPosition = file.startPosition;
    out->fileIndex = i;
    return true;
}

void SenderFileManager::markDownloadFailed(u64 index, const StreamStatus& status)
{
    markFailed(index, FileFailure_ReadError, status);
}

// Polls the download cache until the block's chunk is there or a real error comes back, and turns
// how the read went into a vote for prefetch(). The calling thread is blocked for as long as the
// cache answers NotReady.
StreamStatus SenderFileManager::readCloudBlock(u32 block, u8* destination, bool isResend)
{
    if (!mS3Manager)
        return StreamStatus(StreamError_Sandbox, kInvalidSandboxType);
    u64 readyDelay = 0;
    bool waitedForDownload = false;
    StreamStatus status;
    for (;;) {
        status = mS3Manager->readBlock(mStreamId, *this, block, destination, &readyDelay);
        if (status.code != StreamError_NotReady)
            break;
        // Waiting for room in the cache says nothing about the window.
        waitedForDownload |= status.message == s3::DOWNLOAD_NOT_READY;
        std::this_thread::sleep_for(std::chrono::milliseconds(CLOUD_RETRY_MS));
    }
    if (status.ok()) {
        // Resent blocks do not vote, as their timing says nothing about how far ahead to fetch. A
        // chunk that lay ready for 8 s votes -1; otherwise a read that had to wait for its
        // download votes +1; a prompt read votes nothing but still counts as a read since the last
        // change.
        if (!isResend) {
            if (readyDelay > SLOW_READ_DELAY)
                --mWindowVotes;
            else if (waitedForDownload)
                ++mWindowVotes;
            mReadSinceChange = true;
        }
        return status;
    }
    // Only an I/O error can be skipped, and only when the transfer skips failed files. The caller
    // then sees success, and the failure shows up in the file's flag word and the failed-file
    // table.
    if (status.code == StreamError_IoError && mSkipFailedFiles) {
        // Sent as zeros, like every block of a failed file.
        std::memset(destination, 0, blockLength(block));
        markFailed(status.fileIndex, FileFailure_ReadError, status);
        return StreamStatus();
    }
    return status;
}

// On failure the stamp is not touched, so a fresh one keeps known == false and counts as never
// taken.
bool SenderFileManager::stampOf(const boost::filesystem::path& path, SourceStamp* stamp)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    stamp->known = true;
    stamp->size = u64(st.st_size);
    // Seconds and nanoseconds are joined into whole microseconds: 5 s and 1234567 ns give 5001234.
    // Two times that differ by less than a microsecond can therefore compare equal.
    stamp->mtime = u64(i64(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000);
    return true;
}

StreamStatus SenderFileManager::checkSourcesUnchanged()
{
    if (!mManifest || !mManifest->isValid())
        return StreamStatus();
    const std::vector<Manifest::FileEntry>& files = mManifest->fileList();
    // Stamps exist only for local files this stream has read. A cloud set leaves the vector empty,
    // and an entry that was never read, or whose stat failed, is passed over.
    for (size_t i = 0; i < mSourceStamps.size() && i < files.size(); ++i) {
        const SourceStamp& seen = mSourceStamps[i];
        if (!seen.known || isFileFailed(i))
            continue;
        SourceStamp now;
        // A source that can no longer be examined counts as changed too: the failing stat ends the
        // condition, and the code below reports the file.
        if (stampOf(files[i].resolved, &now) && now.size == seen.size && now.mtime == seen.mtime)
            continue;
        StreamStatus status(StreamError_FileChanged, std::string(), i);
        if (!mSkipFailedFiles)
            return status;
        markFailed(i, FileFailure_SourceChanged, status);
    }
    return StreamStatus();
}

StreamStatus SenderFileManager::readBlock(u32 block, u8* destination, u32* length, bool isResend)
{
    (void)isResend;
    if (block >= blockCount())
        return StreamStatus(StreamError_OffsetOutOfRange);
    if (!mManifest || !mManifest->isValid())
        return StreamStatus(StreamError_NoManifest);

    // The set's last block may be shorter than the others. The length is handed out only on
    // success, so after an error the destination may be partly filled and must not be used.
    const u32 n = blockLength(block);
    u64 position = u64(block) * mBlockSize;
    if (mManifest->fileType() == PathType_S3) {
        const StreamStatus status = readCloudBlock(block, destination, isResend);
        if (status.ok())
            *length = n;
        return status;
    }

    // Local files are opened with the rights of the manifest's user, so this has to succeed before
    // any source is examined or read below.
    if (!mUser || !mUser->impersonate())
        return StreamStatus(StreamError_UserPermissions);

    const std::vector<Manifest::FileEntry>& files = mManifest->fileList();
    u64 remaining = n;
    while (remaining > 0) {
        const size_t i = mManifest->fileIndexAt(position);
        if (i >= files.size())
            return StreamStatus(StreamError_OffsetOutOfRange);
        const Manifest::FileEntry& file = files[i];
        // Example: a file of 300 bytes with start offset 100 begins at position 512. Block 2
        // starts there, so offset is 100 and k is min(256, 200) = 200; the remaining 56 bytes come
        // from the next entry at position 712.
        const u64 offset = position - file.startPosition + file.startOffset;
        const u64 k = std::min(remaining, file.size - offset);

        if (file.storageType() != PathType_File)
            return StreamStatus(StreamError_Sandbox, kInvalidSandboxType, i);

        if (isFileFailed(i)) {
            std::memset(destination, 0, size_t(k));
        } else {
            if (mSourceStamps.size() != files.size())
                mSourceStamps.resize(files.size());
            // The stamp is taken before the first read, so a change during or after that read
            // shows up in checkSourcesUnchanged(). If stat fails, the stamp stays unknown and the
            // next read of this file tries again.
            if (!mSourceStamps[i].known)
                (void)stampOf(file.resolved, &mSourceStamps[i]);
            StreamStatus status = mMapper->read(mStreamId, file.resolved.native(), file.pathHash,
                                                file.size, i, offset, k, destination);
            if (!status.ok()) {
                status.fileIndex = i;
                // Only a changed file or an I/O error concerns this file alone. Any other code
                // ends the read even when failed files are skipped.
                const bool skippable = status.code == StreamError_FileChanged ||
                                       status.code == StreamError_IoError;
                if (!mSkipFailedFiles || !skippable)
                    return status;
                // The whole piece is cleared, because the failed read may already have filled part
                // of it. Later blocks of this file find the mark set below and no longer reach the
                // mapper.
                std::memset(destination, 0, size_t(k));
                const u32 mark = status.code == StreamError_FileChanged
                                     ? FileFailure_SourceChanged
                                     : FileFailure_ReadError;
                markFailed(i, mark, status);
            }
        }
        destination += k;
        position += k;
        remaining -= k;
    }
    *length = n;
    return StreamStatus();
}

StreamStatus SenderFileManager::writeBlock(u32, const u8*)
{
    return StreamStatus(StreamError_ReadOnly);
}

void SenderFileManager::prefetch(u64 block)
{
    // Local sets are read straight through the mapper.
    if (!isCloudSet() || !mS3Manager || block >= blockCount())
        return;
    const u64 now = w4::monotonicMicros();
    // Votes gather until there has been a counted read and the interval has passed. The step is
    // one chunk whatever the sum: votes of +1, +1 and -1 raise a window of 3 to 4, and so would
    // +5.
    if (mReadSinceChange && now - mLastWindowChange >= WINDOW_CHANGE_INTERVAL) {
        const u32 old = mPrefetchWindow;
        if (mWindowVotes < 0) {
            // The window is at least 1, so the unsigned subtraction cannot wrap; the lower bound
            // turns 0 back into 1.
            mPrefetchWindow = std::max(old - 1, 1u);
            mLastWindowChange = now;
            QV_LOG_DEBUG_INFO("S3 prefetch window decrease: %u->%u", old, mPrefetchWindow);
        } else if (mWindowVotes >= 1) {
            mPrefetchWindow = std::min(old + 1, mS3Manager->downloadChunkCount());
            mLastWindowChange = now;
            QV_LOG_DEBUG_INFO("S3 prefetch window increase: %u->%u", old, mPrefetchWindow);
        }
        // Votes are cleared even when they cancel out. A tie leaves mLastWindowChange alone, so
        // the next counted read can already move the window.
        mWindowVotes = 0;
        mReadSinceChange = false;
    }
    mS3Manager->prefetch(mStreamId, *this, u32(block), mPrefetchWindow);
}

void SenderFileManager::releaseFiles()
{
    // A read-only mapper queues no flushes: the ticket means nothing here.
    if (mMapper)
        (void)mMapper->releaseStream(mStreamId);
    // This half needs the manifest still attached, because isCloudSet() looks at it; after a
    // detach the stream's downloads are not cancelled here.
    if (isCloudSet() && mS3Manager && mS3Manager->downloadCache())
        mS3Manager->downloadCache()->cancelStream(mStreamId);
}

// ---- ReceiverFileWriterInstance ------------------------------------------------------------

bool ReceiverFileWriterInstance::isActive() const
{
    w4::MutexLock lock(mLock);
    return mActive;
}

StreamStatus ReceiverFileWriterInstance::result() const
{
    w4::MutexLock lock(mLock);
    return mResult;
}

// Does nothing on an inactive instance, so an abort that comes after fail() keeps the writer's own
// error as the result.
void ReceiverFileWriterInstance::abort()
{
    w4::MutexLock lock(mLock);
    if (!mActive)
        return;
    mActive = false;
    mResult = StreamStatus(StreamError_Aborted);
}

void ReceiverFileWriterInstance::fail(const StreamStatus& status)
{
    w4::MutexLock lock(mLock);
    mActive = false;
    // The first failure wins: after an abort, or after an earlier write error, later errors leave
    // the result as it is.
    if (mResult.ok())
        mResult = status;
}

// ---- ReceiverFileManager -------------------------------------------------------------------

ReceiverFileManager::ReceiverFileManager(S3Manager* s3, FileLockTable* lockTable,
                                         PartFileLists* partFileLists,
                                         const FileMapper::ErrorKey& errorKey,
                                         ReceiverFileWriting* writer)
    : FileManager(s3), mCreateFilesTask(lockTable, partFileLists), mErrorKey(errorKey),
      mWriter(writer) {}

ReceiverFileManager::~ReceiverFileManager()
{
    // The order matters. Cancelling first keeps the waits in finish() from lasting as long as the
    // transfer would; finish() then joins the task and waits for pending writes; only after that
    // may the instance be removed.
    cancel();
    (void)finish();
    if (mWriterInstance) {
        mWriter->removeInstance(mWriterInstance);
        mWriterInstance.reset();
    }
    // Bodies still running on the pool may outlive this stream: they must not mark it.
    if (mUpload)
        mUpload->setOwner(nullptr);
}

// When a step after the task's start fails, the error is returned with the task still running;
// cancel() and finish(), both called by the destructor, stop and join it.
StreamStatus ReceiverFileManager::setManifest(Manifest* manifest)
{
    StreamStatus status = FileManager::setManifest(manifest);
    if (!status.ok())
        return status;
    if (!mManifest || !mManifest->isValid())
        return StreamStatus(StreamError_NoManifest);

    // These are set before the task starts, because the task gets this object as its owner and
    // asks it from its own thread whether failed files are skipped.
    mSkipFailedFiles = (mManifest->flags() & Manifest::ManifestFlags_SkipFailedFiles) != 0;
    mProgressSeen = 0;
    mWaitingFile = 0;
    if (!mCreateFilesTask.start(mManifest, this)) {
        (void)FileManager::setManifest(nullptr);
        return StreamStatus(StreamError_Resources, "Failed to start file creation process.");
    }
    // A set received without write access writes nothing: its destinations were neither
    // created nor resolved in the user's sandbox, so no data may go to them.
    if (mManifest->flags() & (Manifest::ManifestFlags_Completion | Manifest::ManifestFlags_NoWrite))
        return StreamStatus();
    // A set without data bytes gets no writer instance. canAcceptData(), releaseFiles() and
    // finish() take a missing instance to mean that there is no local writing to wait for.
    if (mManifest->hasFileSystemEntries() && !mManifest->fileList().empty() &&
        mManifest->size() > 0) {
        if (!mWriter)
            return StreamStatus(StreamError_Resources);
        status = mWriter->start();
        if (!status.ok())
            return status;
        mWriterInstance = mWriter->createInstance(mStreamId, mManifest->user(), mErrorKey, this);
        if (!mWriterInstance)
            return StreamStatus(StreamError_Resources);
    }
    if (mManifest->hasS3Entries()) {
        if (!mS3Manager)
            return StreamStatus(StreamError_Resources);
        // The entry count covers the whole list, the cloud count just those in S3 roots. The empty
        // files and directories are passed as pointers into the manifest, which must therefore
        // stay alive while the upload uses them.
        s3::UploadSource source;
        source.user = mManifest->user();
        source.fileEntryCount = mManifest->fileList().size();
        for (const Manifest::FileEntry& file : mManifest->fileList())
            source.cloudFileCount += file.storageType() == PathType_S3 ? 1 : 0;
        source.emptyFiles = &mManifest->emptyFiles();
        source.emptyDirs = &mManifest->emptyDirs();
        status = mS3Manager->createUpload(source, &mUpload, this);
        if (!status.ok())
            return status;
    }
    return StreamStatus();
}

StreamStatus ReceiverFileManager::readBlock(u32, u8*, u32*, bool)
{
    return StreamStatus(StreamError_ReadOnly);
}

// Splits the block over its files as the sending side does, but one piece may go to the upload and
// the next to the local writer, since storage is chosen per entry.
StreamStatus ReceiverFileManager::writeBlock(u32 block, const u8* source)
{
    if (block >= blockCount())
        return StreamStatus(StreamError_OffsetOutOfRange);
    if (!mManifest || !mManifest->isValid())
        return StreamStatus(StreamError_NoManifest);

    const std::vector<Manifest::FileEntry>& files = mManifest->fileList();
    u64 remaining = blockLength(block);
    u64 position = u64(block) * mBlockSize;
    while (remaining > 0) {
        const size_t i = mManifest->fileIndexAt(position);
        if (i >= files.size())
            return StreamStatus(StreamError_OffsetOutOfRange);
        mProgressSeen = mCreateFilesTask.progress();
        // ALL_ONES is the task's end marker rather than a count. It is tested before the
        // comparison with i, where it would pass for every file being ready.
        if (mProgressSeen == CreateFilesTask::ALL_ONES)
            return mCreateFilesTask.result();
        // Progress counts finished entries, so file 2 is writable from progress 3 on. If a block's
        // second file is the one pending, the first piece has already been handed over; the retry
        // hands over the same bytes at the same offset again.
        if (mProgressSeen <= i) {
            mWaitingFile = i;
            return StreamStatus(StreamError_CreationPending);
        }
        mReleased = false;

        const Manifest::FileEntry& file = files[i];
        const u64 offset = position - file.startPosition + file.startOffset;
        const u64 k = std::min(remaining, file.size - offset);
        StreamStatus status;
        if (mManifest->flags() & Manifest::ManifestFlags_NoWrite) {
            // Counted as written: a set without write access writes nothing.
        } else if (file.storageType() == PathType_S3) {
            // Failed files go to the upload too: it gives them up and counts them down.
            status = mS3Manager ? mS3Manager->writeUploadData(mUpload, file, file.pathHash, file.size,
                                                              offset, u32(k), source, i)
                                : StreamStatus(StreamError_Sandbox, "Unknown transfer.");
        } else if (file.storageType() != PathType_File) {
            status = StreamStatus(StreamError_Sandbox, kInvalidSandboxType);
        } else if (isFileFailed(i)) {
            // Counted as written: a failed file is given up.
        } else if (!mWriterInstance) {
            status = StreamStatus(StreamError_Resources);
        } else {
            // Distance to the next multiple of the block size within the file: offset 188 gives
            // 68. The outer modulo makes an aligned offset such as 512 give 0 instead of 256.
            const u32 toNextBlock = u32((mBlockSize - offset % mBlockSize) % mBlockSize);
            status = mWriter->writeBlock(*mWriterInstance, i, file.writePath, file.writePathHash,
                                         file.size, offset, u32(k), source, toNextBlock);
        }
        if (!status.ok()) {
            // An upload that failed earlier answers its own failure, naming the file that failed.
            if (status.fileIndex == NO_FILE_INDEX)
                status.fileIndex = i;
            // Only an I/O error is given up while skipping. The mark then goes to this piece's
            // file, even if the status named another, and the loop moves on as though the piece
            // had been written.
            if (!mSkipFailedFiles || status.code != StreamError_IoError)
                return status;
            status.fileIndex = i;
            markFailed(i, FileFailure_WriteError, status);
        }
        source += k;
        position += k;
        remaining -= k;
    }
    return StreamStatus();
}

// Checks run from the upload to file creation to cache lines, and the first one that is short
// refuses data. A set without a writer instance depends on the upload alone.
bool ReceiverFileManager::canAcceptData()
{
    // The upload holds the sender back until parts have been handed over.
    if (mUpload && (mUpload->allocationFailed.load(std::memory_order_relaxed) ||
                    mUpload->cacheFull.load(std::memory_order_relaxed)))
        return false;
    if (!mWriterInstance)
        return true;
    // The cached progress spares the task a query once the awaited file is ready. If the task has
    // ended with ALL_ONES, that is above every index, so data is let in and writeBlock() reports
    // the task's result.
    if (mProgressSeen <= mWaitingFile) {
        mProgressSeen = mCreateFilesTask.progress();
        if (mProgressSeen <= mWaitingFile) {
            // The task wakes the receiver once the file is there, so the sender is told
            // at once instead of at its next probe.
            mCreateFilesTask.wakeWhenPast(mWaitingFile);
            // Progress is read again after the wake-up is requested, as the file may have been
            // finished between the first look and the request.
            mProgressSeen = mCreateFilesTask.progress();
            if (mProgressSeen <= mWaitingFile)
                return false;
        }
    }
    if (mWriter->outOfCacheLines())
        return false;
    const u64 lines = mWriter->maxCacheLines();
    // Below the maximum, further lines can still be allocated, so the number of unused ones does
    // not matter yet.
    if (mWriter->allocatedCacheLines() < lines)
        return true;
    const u64 unused = mWriter->unusedCacheLineCount();
    // Two thresholds keep the answer from flipping with every line. With 100 lines, data is
    // refused below 10 unused; from then on 15 is still too few, and 20 clears the mark and lets
    // data in again.
    const u64 threshold = mWriter->shortOfCacheLines() ? lines / 5 : lines / 10;
    mWriter->setShortOfCacheLines(unused < threshold);
    return unused >= threshold;
}

void ReceiverFileManager::releaseFiles()
{
    if (!mWriterInstance || mReleased)
        return;
    const u64 ticket = mWriter->releaseStream(mStreamId);
    // A release that queued nothing must not replace the ticket of earlier flushes.
    mFlushTicket = std::max(mFlushTicket, ticket);
    mReleased = true;
}

// The instance is aborted first, so that writes still pending end with the abort code before the
// files are released. Nothing is waited for here; that is left to finish().
void ReceiverFileManager::cancel()
{
    if (mWriterInstance)
        mWriterInstance->abort();
    releaseFiles();
    mCreateFilesTask.stop();
    if (mUpload) {
        mUpload->finish(StreamStatus(StreamError_Aborted), NO_FILE_INDEX);
        if (mS3Manager && mS3Manager->uploadRegistry())
            (void)mS3Manager->uploadRegistry()->remove(mUpload);
    }
}

StreamStatus ReceiverFileManager::finish()
{
    // Task, writer and upload are all waited for before any result is looked at, so file work has
    // ended even when an early part failed. The task's failure is reported first, then the
    // writer's, then the upload's.
    mCreateFilesTask.join();
    const StreamStatus task = mCreateFilesTask.result();
    StreamStatus writer;
    if (mWriterInstance) {
        // Writes since the last release are flushed too before the stream reports success.
        releaseFiles();
        writer = mWriter->finishInstance(*mWriterInstance, mFlushTicket);
    }
    const StreamStatus upload = mUpload ? mUpload->waitForEnd() : StreamStatus();
    if (!task.ok())
        return task;
    if (!writer.ok())
        return writer;
    return upload;
}

void ReceiverFileManager::markFileFailed(u64 index, u32 mark, const StreamStatus& status)
{
    // This path bypasses markFailed(), which would log the index as out of range. All such
    // failures share one key, so only the first of them is kept.
    if (index == NO_FILE_INDEX) {
        // A failure of the upload's empty objects: no flag word to mark, only the record.
        w4::MutexLock lock(mLock);
        if (mFailedFiles.try_emplace(index, status).second)
            mFailedGeneration.fetch_add(1, std::memory_order_release);
        return;
    }
    markFailed(index, mark, status);
}

} // namespace vq

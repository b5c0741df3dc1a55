/*
 * Follows an upload from its first bytes to its final status by a count of open entries.
 * acquireFile puts a file into the pending table, the request reports take it out and count it
 * down, and the empty objects count down as they are created. Reaching 0, or finish setting -1,
 * wakes waitForEnd. A failure reported by a request goes through handleFailureLocked, which either
 * marks it and leaves the settling to its caller or ends the whole upload. Methods ending in
 * Locked expect mLock to be held.
 */
#include "server/cloud/uploadtransfer.h"

#include "arch/log.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/s3client.h"

namespace vq::s3 {

namespace {

// Starts at 1 because the registry reads id 0 as no upload. Relaxed increments are enough: the ids
// need only be distinct.
std::atomic<u64> sNextUploadId{1};

} // namespace

// ---- ChunkListRequest ----------------------------------------------------------------------

ChunkListRequest::~ChunkListRequest()
{
    if (!mCache || mCount == 0)
        return;
    // One hold of the cache's mutex covers the whole list.
    w4::MutexLock lock(mCache->mutex());
    for (u64 i = 0; i < mCount; ++i)
        mCache->release(mChunks[i]);
}

// ---- UploadTransfer ------------------------------------------------------------------------

UploadTransfer::UploadTransfer(User::Ptr user, u64 entryCount, u64 fileCount, u64 fileEntryCount,
                               UploadOwner* owner)
    : pendingCount(i64(entryCount)), mUser(std::move(user)), mEntryCount(entryCount),
      mFileCount(fileCount), mUploadId(sNextUploadId.fetch_add(1, std::memory_order_relaxed)),
      mOwner(owner), mDoneBits(fileEntryCount, false) {}

UploadTransfer::~UploadTransfer()
{
    // Changes no status when the upload has already ended, since finishLocked records one only
    // while entries are open.
    finish(StreamStatus(StreamError_Aborted), NO_FILE_INDEX);
}

void UploadTransfer::setOwner(UploadOwner* owner)
{
    w4::MutexLock lock(mLock);
    mOwner = owner;
}

size_t UploadTransfer::pendingFileCount() const
{
    w4::MutexLock lock(mLock);
    return mPendingFiles.size();
}

// Stops at 0 and leaves the -1 of a finished upload alone: 3 open less 5 gives 0, while -1 skips
// the loop. A failed exchange reloads value and tries again. Files must be erased before they are
// counted down, because reaching 0 with one still in the table trips the check.
void UploadTransfer::countDownLocked(u64 n)
{
    i64 value = pendingCount.load(std::memory_order_acquire);
    while (n > 0 && value > 0) {
        const i64 next = value > i64(n) ? value - i64(n) : 0;
        if (pendingCount.compare_exchange_weak(value, next, std::memory_order_acq_rel)) {
            if (next == 0) {
                QV_CHECK(mPendingFiles.empty());
                mEnded.notifyAll();
            }
            return;
        }
    }
}

void UploadTransfer::eraseLocked(const UploadFile* file)
{
    if (!file)
        return;
    const auto it = mPendingFiles.find(file->pathKey);
    // A second report, or one that comes after finishLocked emptied the table, finds no match and
    // so cannot count the file down twice.
    if (it == mPendingFiles.end() || it->second.get() != file)
        return;
    // The entry may be the last reference to the file; the caller still holds one.
    mPendingFiles.erase(it);
    countDownLocked();
}

void UploadTransfer::giveUpLocked(UploadFile* file)
{
    if (!file)
        return;
    const auto it = mPendingFiles.find(file->pathKey);
    if (it == mPendingFiles.end() || it->second.get() != file)
        return;
    if (file->started()) {
        // A multipart upload is undone by its abort, a queued PutObject settles by itself: their
        // reports take the file out and count it down.
        if (file->partCount() > 1)
            file->abandonMultipart();
        return;
    }
    // Nothing on the store yet; parked requests (and their chunks) go with the file.
    file->abandonMultipart();
    // No request will report for this file, so it is settled here.
    eraseLocked(file);
}

// Only an I/O error with skipping on is marked; any other code, or a detached owner, finishes the
// upload. For an I/O error on file 7, the owner gets a copy of the status carrying index 7, and
// false tells the caller that it still has to settle the file.
bool UploadTransfer::handleFailureLocked(const StreamStatus& status, u64 fileIndex)
{
    if (mOwner && mOwner->skipFailedFiles() && status.code == StreamError_IoError) {
        StreamStatus recorded = status;
        recorded.fileIndex = fileIndex;
        mOwner->markFileFailed(fileIndex, UploadFailure_S3Step, recorded);
        return false;
    }
    finishLocked(status, fileIndex);
    return true;
}

void UploadTransfer::reportStep(const StreamStatus& status, u64 fileIndex, UploadFile* file)
{
    // A good step settles nothing: the file stays open until its completion is reported.
    if (status.ok())
        return;
    w4::MutexLock lock(mLock);
    if (handleFailureLocked(status, fileIndex))
        return;
    // A marked file that writes no further bytes would otherwise keep the upload open.
    giveUpLocked(file);
}

void UploadTransfer::reportFileDone(UploadFile* file, const StreamStatus& status, u64 fileIndex)
{
    w4::MutexLock lock(mLock);
    // After a marked failure, a started multipart file stays in the table until its abort reports.
    // A single PutObject has nothing to abort and falls through to be erased.
    if (!status.ok()) {
        if (handleFailureLocked(status, fileIndex))
            return;
        // A failed completion leaves its multipart upload on the store: abort it.
        if (file && file->partCount() > 1 && file->started()) {
            giveUpLocked(file);
            return;
        }
    } else if (file && file->partCount() > 1) {
        file->cancelGates();  // the parked abort has nothing left to do: dropped unrun
    }
    eraseLocked(file);
}

void UploadTransfer::reportAbort(UploadFile* file, const StreamStatus& status, u64 fileIndex)
{
    w4::MutexLock lock(mLock);
    // An abort that fails but is only marked goes on to the erase below, or the file would stay
    // open for good.
    if (!status.ok() && handleFailureLocked(status, fileIndex))
        return;
    if (mOwner && mOwner->skipFailedFiles())
        eraseLocked(file);
}

// Only flags the file. Its table entry stays until a later acquireFile sees the flag and gives it
// up.
bool UploadTransfer::markCacheWriteFailure(const StreamStatus& status)
{
    w4::MutexLock lock(mLock);
    if (!mOwner || !mOwner->skipFailedFiles())
        return false;
    mOwner->markFileFailed(status.fileIndex, UploadFailure_CacheWrite, status);
    return true;
}

void UploadTransfer::reportEmptyObjects(const StreamStatus& status, u64 leftOver)
{
    if (status.ok())
        return;
    w4::MutexLock lock(mLock);
    if (handleFailureLocked(status, NO_FILE_INDEX))
        return;
    // Only recorded: the entries that were not made are given up, so the upload can end.
    countDownLocked(leftOver);
}

void UploadTransfer::finish(const StreamStatus& status, u64 fileIndex)
{
    w4::MutexLock lock(mLock);
    finishLocked(status, fileIndex);
}

void UploadTransfer::finishLocked(const StreamStatus& status, u64 fileIndex)
{
    // Taken out first: dropping parked bodies must not find the table half walked.
    std::map<u64, UploadFile::Ptr> files;
    files.swap(mPendingFiles);
    for (auto& [key, file] : files)
        file->abandonMultipart();
    files.clear();
    // old is positive for the first finisher alone. An upload that completed at 0 keeps its
    // success status, and one already at -1 keeps the status it ended with.
    const i64 old = pendingCount.exchange(-1, std::memory_order_acq_rel);
    if (old > 0) {
        mFinalStatus = status;
        mFinalStatus.fileIndex = fileIndex;
    }
    mEnded.notifyAll();
}

StreamStatus UploadTransfer::finalStatus() const
{
    w4::MutexLock lock(mLock);
    return mFinalStatus;
}

StreamStatus UploadTransfer::waitForEnd()
{
    w4::MutexLock lock(mLock);
    // The count is lowered and the waiters are notified under mLock, which this test also holds,
    // so no wake-up is lost. The loop covers spurious ones.
    while (pendingCount.load(std::memory_order_acquire) >= 1)
        mEnded.wait(lock);
    return mFinalStatus;
}

UploadFile::Ptr UploadTransfer::acquireFile(const ResolvedPath& entry, u64 pathHash, u64 fileSize,
                                            u64 fileIndex, CloudCache* cache,
                                            RequestProcessor* processor, bool* created, bool* done)
{
    *created = false;
    w4::MutexLock lock(mLock);
    const bool failed = mOwner && mOwner->isFileFailed(fileIndex);
    // The table is searched before the done bits, because a file's bit is set when its record is
    // made: an open file would otherwise look done.
    const auto it = mPendingFiles.find(pathHash);
    if (it != mPendingFiles.end()) {
        *done = false;
        if (!failed)
            return it->second;
        const UploadFile::Ptr file = it->second;
        giveUpLocked(file.get());
        *done = true;
        return UploadFile::Ptr();
    }
    *done = fileIndex < mDoneBits.size() && mDoneBits[size_t(fileIndex)];
    // A null answer with *done false means the file cannot be had: its index is out of range or
    // the entry has no root.
    if (*done || fileIndex >= mDoneBits.size() || !entry.root)
        return UploadFile::Ptr();
    *done = true;
    // The done bit is set once per file: its data has begun here, even for a file given up
    // at once, which is settled all the same.
    filesBegun.fetch_add(1, std::memory_order_acq_rel);
    // Marked before its first bytes arrived: no record is made, so no report will come and it is
    // counted down now.
    if (failed) {
        mDoneBits[size_t(fileIndex)] = true;
        countDownLocked();
        return UploadFile::Ptr();
    }
    UploadFile::Ptr file(new UploadFile(entry, pathHash, mUser, fileSize, cache, processor,
                                        ClientCache::get(entry.root->spec.s3)));
    // eraseLocked looks the file up by its pathKey, so this key has to be the same value.
    mPendingFiles.emplace(pathHash, file);
    mDoneBits[size_t(fileIndex)] = true;
    *created = true;
    *done = false;
    return file;
}

StreamStatus UploadTransfer::createEmptyObjects(const std::vector<ResolvedPath>& emptyFiles,
                                                const std::vector<ResolvedPath>& emptyDirs,
                                                u64 fileEntryCount, u64* leftOver)
{
    // Collected before anything is sent, so that *leftOver starts at the full number. With five
    // objects and a failure on the third, two have been counted down and *leftOver is 3, which
    // reportEmptyObjects then takes off. The root pointers borrow from the records passed in.
    std::vector<std::pair<const PathSpecification*, std::string>> objects;
    for (const ResolvedPath& record : emptyFiles)
        if (record.storageType() == PathType_S3)
            objects.emplace_back(&record.root->spec, objectKeyFor(record).value);
    for (const ResolvedPath& record : emptyDirs) {
        if (record.storageType() != PathType_S3)
            continue;
        std::string key = objectKeyFor(record).value;
        // "a/b" becomes "a/b/". The empty test comes first because back() on an empty string is
        // undefined.
        if (key.empty() || key.back() != '/')
            key += '/';
        objects.emplace_back(&record.root->spec, std::move(key));
    }
    *leftOver = objects.size();
    for (const auto& [root, key] : objects) {
        StreamStatus status = putEmptyObject(*root, key);
        if (!status.ok()) {
            status.fileIndex = fileEntryCount;
            return status;
        }
        --*leftOver;
    }
    return StreamStatus();
}

StreamStatus UploadTransfer::putEmptyObject(const PathSpecification& root, const std::string& key)
{
    // Stops the remaining objects once the upload has finished, before another request is sent.
    if (pendingCount.load(std::memory_order_acquire) < 0)
        return StreamStatus(StreamError_Aborted);
    const ClientHandle client = ClientCache::get(root.s3);
    const auto outcome = client->putObject({root.s3.bucketName, key, {}, ""});
    if (!outcome.isSuccess())
        return StreamStatus(StreamError_IoError, awsErrorText(outcome.error()));
    // Locked only after the request, so other reports are not held up by the network. If the
    // upload finished meanwhile, the count stays at -1.
    w4::MutexLock lock(mLock);
    countDownLocked();
    return StreamStatus();
}

} // namespace vq::s3

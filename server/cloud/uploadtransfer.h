// The bookkeeping of one received set's upload into S3 roots: which cloud entries are still
// open, one UploadFile per file whose S3 work is open, the chunk budget of the parts being
// filled, and the final status the receive side waits for.
//
//   pendingCount  cloud entries (files, empty files, empty directories) still open; starts at
//                 entryCount, -1 once finished. 0: complete, with a success final status.
//   filesBegun    files whose first bytes arrived (given up at once or not), each counted once;
//                 the receive side compares it with fileCount when its data is complete.
//   finish        the first finisher's status stays; parked requests are dropped (their chunks
//                 go back), multipart uploads that exist are aborted.
//
// Every entry is counted down exactly once: a file when its completion or PutObject succeeded,
// or when it is given up (skip-failed-files), after its abort when a multipart upload exists.
// An S3 failure either marks the file in the owner's flags and lets the rest go on (skip on,
// code 8), or finishes the whole upload with that status and the file's index.
//
// Ownership: held by std::shared_ptr (make_shared): the owning file manager, the upload
// registry and every request body of the upload share it. The owner is not owned; it detaches
// itself (setOwner(nullptr)) before it goes, after which no failure is marked.
//
// Threads: one writer (the receiving thread) calls S3Manager::writeUploadData and alone touches
// chunksHeld, the files' chunk tables and byte counts. The cloud pool runs the request bodies.
// The lock guards the pending-file table, the done bits, the final status, the owner pointer
// and the wait; the owner's lock, the pool's gate lock and the cache's lock nest inside it.
// pendingCount, filesBegun, allocationFailed and cacheFull may be read without it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/cloud/cloudcache.h"
#include "server/cloud/uploadfile.h"
#include "server/framework/request.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/streamstatus.h"
#include "server/users/pathresolution.h"
#include "server/users/user.h"

namespace vq::s3 {

// Failure marks the upload sets in its owner's per-file flags.
enum UploadFailureMark : u32 {
    UploadFailure_S3Step = 0x40,     // an S3 request failed
    UploadFailure_CacheWrite = 0x80, // a received block could not be stored in the cache
};

// The file manager an upload belongs to, as far as the upload needs it. Called with the upload's
// lock held; implementations take only their own lock.
class UploadOwner {
public:
    virtual ~UploadOwner() = default;
    virtual bool skipFailedFiles() const = 0;
    // Skip-failed-files is on and the file's flag word carries a failure mark.
    virtual bool isFileFailed(u64 fileIndex) const = 0;
    // ORs mark into the file's word and keeps the file's first failure. NO_FILE_INDEX: a failure
    // that names no file, only recorded.
    virtual void markFileFailed(u64 fileIndex, u32 mark, const StreamStatus& status) = 0;
};

// What an upload needs of its received manifest.
struct UploadSource {
    User::Ptr user;
    u64 fileEntryCount = 0;  // files with data, in S3 roots or not
    u64 cloudFileCount = 0;  // of them, those in S3 roots
    const std::vector<ResolvedPath>* emptyFiles = nullptr;
    const std::vector<ResolvedPath>* emptyDirs = nullptr;
};

// The request data of a part upload or a single PutObject: owns the part's cache chunks, in
// file order, and gives them back when the pool drops it (after running it, or unrun from a
// cancelled gate).
class ChunkListRequest : public RequestDataBase {
public:
    static boost::intrusive_ptr<ChunkListRequest> create(CloudCache* cache, u64 count) {
        return boost::intrusive_ptr<ChunkListRequest>(new ChunkListRequest(cache, count));
    }
    ~ChunkListRequest() override;

    u64* chunks() { return mChunks.get(); }
    u64 count() const { return mCount; }

private:
    ChunkListRequest(CloudCache* cache, u64 count)
        : mChunks(std::make_unique<u64[]>(count)), mCount(count), mCache(cache) {}

    std::unique_ptr<u64[]> mChunks;
    u64 mCount;
    CloudCache* mCache;
};

class UploadTransfer {
public:
    // entryCount cloud entries, fileCount of them files with data; fileEntryCount files in the
    // manifest (the done bits). The id comes from a process-wide counter starting at 1.
    UploadTransfer(User::Ptr user, u64 entryCount, u64 fileCount, u64 fileEntryCount,
                   UploadOwner* owner);
    // Finishes with code 2 an upload still open.
    ~UploadTransfer();
    UploadTransfer(const UploadTransfer&) = delete;
    UploadTransfer& operator=(const UploadTransfer&) = delete;

    // The file's record for a write: made on its first bytes (*created), null when the file is
    // done or given up (*done) or cannot be had.
    [[nodiscard]] UploadFile::Ptr acquireFile(const ResolvedPath& entry, u64 pathHash,
                                              u64 fileSize, u64 fileIndex, CloudCache* cache,
                                              RequestProcessor* processor, bool* created,
                                              bool* done);

    // Results of the request bodies. file may be null where none is concerned.
    void reportStep(const StreamStatus& status, u64 fileIndex, UploadFile* file);
    void reportFileDone(UploadFile* file, const StreamStatus& status, u64 fileIndex);
    void reportAbort(UploadFile* file, const StreamStatus& status, u64 fileIndex);
    // A received block that could not be stored: marked when failed files are skipped (true),
    // else the caller answers the failure.
    [[nodiscard]] bool markCacheWriteFailure(const StreamStatus& status);
    // The empty-objects task's result: leftOver entries it did not create.
    void reportEmptyObjects(const StreamStatus& status, u64 leftOver);

    // Ends the upload; the first finisher's status and file index stay.
    void finish(const StreamStatus& status, u64 fileIndex);
    [[nodiscard]] StreamStatus finalStatus() const;
    // Sleeps while entries are open; then the final status.
    [[nodiscard]] StreamStatus waitForEnd();

    // Creates the zero-byte objects of the empty entries in S3 roots (directories with a
    // trailing '/'), counting each down. The first failure is answered with fileEntryCount as
    // its index; *leftOver gets the entries not created.
    [[nodiscard]] StreamStatus createEmptyObjects(const std::vector<ResolvedPath>& emptyFiles,
                                                  const std::vector<ResolvedPath>& emptyDirs,
                                                  u64 fileEntryCount, u64* leftOver);
    [[nodiscard]] StreamStatus putEmptyObject(const PathSpecification& root, const std::string& key);

    void setOwner(UploadOwner* owner);

    const User::Ptr& user() const { return mUser; }
    u64 entryCount() const { return mEntryCount; }
    u64 fileCount() const { return mFileCount; }
    u64 uploadId() const { return mUploadId; }
    bool isOpen() const { return pendingCount.load(std::memory_order_acquire) > 0; }
    // For tests and diagnostics.
    size_t pendingFileCount() const;

    // Writer-thread state, read by the receive side without the lock.
    u32 chunksHeld = 0;
    std::atomic<bool> allocationFailed{false};
    std::atomic<bool> cacheFull{false};
    std::atomic<i64> pendingCount;
    std::atomic<u64> filesBegun{0};

private:
    void finishLocked(const StreamStatus& status, u64 fileIndex);
    // Marks the failure (skip on, code 8) or finishes with it; true when it finished. Lock held.
    bool handleFailureLocked(const StreamStatus& status, u64 fileIndex);
    // Drops a marked file: a multipart upload that exists is aborted and a queued PutObject left
    // to run (their reports count the file down); anything else is erased and counted down.
    // Lock held.
    void giveUpLocked(UploadFile* file);
    // Erases the file's entry when it is this file; counts down when it did.
    void eraseLocked(const UploadFile* file);
    void countDownLocked(u64 n = 1);

    const User::Ptr mUser;
    const u64 mEntryCount;
    const u64 mFileCount;
    const u64 mUploadId;
    UploadOwner* mOwner;               // guarded by mLock
    std::vector<bool> mDoneBits;       // guarded by mLock
    mutable w4::Mutex mLock;
    w4::ConditionVariable mEnded;
    std::map<u64, UploadFile::Ptr> mPendingFiles;  // guarded by mLock
    StreamStatus mFinalStatus;         // guarded by mLock
};

} // namespace vq::s3

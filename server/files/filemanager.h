// The streams over the files of one manifest set: vq::FileManager ties a DataStream to an
// attached vq::Manifest; vq::SenderFileManager reads a set's blocks from its sources and
// vq::ReceiverFileManager writes received blocks into its destinations.
//
// The stream numbers the set's data bytes, file after file in entry order, each file from its
// start offset; block b covers [256 b, 256 b + blockLength(b)). A block may end in one file and
// go on in the next: each piece is read or written at p - startPosition + startOffset of its
// file, one mapper read (or one writer write) per file.
//
// Per-file flag words, one per manifest entry (never fewer, whatever the manifest's "ff" list
// holds): bits 0-2 come from the manifest; failure marks are added here and by the file tasks.
//   0x10  a read failed with code 8            sending side
//   0x20  the file changed (code 7)            sending side
//   0x40  a write or a creation step: code 8   receiving side
//   0x80  a creation step: code 7              receiving side
// A file whose word has any bit of Manifest::FileFlags_FailedMask is failed when the stream
// skips failed files: its blocks are sent as zeros (sending side) or dropped as written
// (receiving side), and the first failure of each file is kept in the failed-file table.
//
// Threads: a stream belongs to the thread of its transfer; the flags and the failed-file table
// are read and marked under the manager's lock, also by the file tasks' threads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/cloud/downloadcache.h"
#include "server/cloud/uploadtransfer.h"
#include "server/files/datastream.h"
#include "server/files/createfilestask.h"
#include "server/files/filemapper.h"
#include "server/framework/streamstatus.h"
#include "server/manifests/manifest.h"
#include "server/net/packetcheck.h"
#include "server/receiver/pathlocks.h"
#include "server/users/user.h"

namespace vq {

class S3Manager;
class ReceiverFileManager;

// Failure marks of the per-file flag words.
enum FileFailureMark : u32 {
    FileFailure_ReadError = 0x10,
    FileFailure_SourceChanged = 0x20,
    FileFailure_WriteError = 0x40,
    FileFailure_CreateChanged = 0x80,
};

// File index -> the first failure recorded for that file.
using FailedFileTable = std::map<u64, StreamStatus>;

class FileManager : public DataStream {
public:
    // s3 serves files in S3 roots; it may be null while no such manifest is attached.
    explicit FileManager(S3Manager* s3);
    ~FileManager() override;

    // Detaches the manifest held, then attaches `manifest` (not owned; null detaches only),
    // its user and a copy of its per-entry flags.
    [[nodiscard]] StreamStatus setManifest(Manifest* manifest);

    // The set's data size; 0 without a valid manifest.
    u64 size() const override;
    // The status text, with " (file: <path as the manifest gives it>)" when it names an entry.
    std::string errorText(const StreamStatus& status) const override;

    u64 streamId() const { return mStreamId; }
    const Manifest* manifest() const { return mManifest; }
    // Copies, taken under the lock: what the sender saves with its transfer state.
    std::vector<u32> fileFlagWords() const;
    u32 fileFlagWord(u64 index) const;

    bool skipFailedFiles() const { return mSkipFailedFiles; }
    // Only while failed files are skipped: a failure mark in the file's word.
    bool isFileFailed(u64 index) const;
    FailedFileTable failedFiles() const;
    // Grows with every entry the failed-file table gains: readers copy the table only when
    // it moved.
    u64 failedFileGeneration() const { return mFailedGeneration.load(std::memory_order_acquire); }
    // ORs a mark the peer reported into the file's word; the failed-file table is not touched.
    void addFileMark(u64 index, u32 mark);

protected:
    // ORs the mark into the file's word and keeps the first status of the file.
    void markFailed(u64 index, u32 mark, const StreamStatus& status);

    S3Manager* const mS3Manager;
    Manifest* mManifest = nullptr;
    User::Ptr mUser;
    const u64 mStreamId;
    mutable w4::Mutex mLock;
    std::vector<u32> mFileFlags;  // guarded by mLock
    FailedFileTable mFailedFiles;  // guarded by mLock
    std::atomic<u64> mFailedGeneration{0};
    bool mSkipFailedFiles = false;
};

// The sending stream of one sender transfer: reads local files through the transfer's
// read-only mapper, and S3 sets ("ft" 1) from the S3 manager's download cache, prefetching a
// window of chunks ahead of the reader. Owned by the sender transfer; the mapper and the S3
// manager outlive it.
//
// The prefetch window starts at 1 chunk and moves by one at most every 1.5 s between 1 and the
// S3 manager's per-download chunk count, on the votes of the reads since the last change: a
// first read that found its chunk waiting more than 7 s votes for a smaller window, a read
// that had to wait for its chunk's download votes for a larger one.
class SenderFileManager : public FileManager, public s3::DownloadStream {
public:
    // Bit of the sender transfer's flags: skip files that cannot be read.
    static constexpr u32 TransferFlag_SkipFailedFiles = 0x2;
    // A chunk read first after waiting longer than this (microseconds) was prefetched too early.
    static constexpr u64 SLOW_READ_DELAY = 7000000;
    // The window changes only after more than this since the last change (microseconds).
    static constexpr u64 WINDOW_CHANGE_INTERVAL = 1500001;
    // How long a cloud read sleeps before asking again for a chunk not ready yet.
    static constexpr u32 CLOUD_RETRY_MS = 100;

    SenderFileManager(S3Manager* s3, FileMapper* mapper, u32 transferFlags);
    // Releases the stream's files and cancels its downloads.
    ~SenderFileManager() override;

    // Impersonates the manifest's user for local reads and stays so afterwards. A cloud read
    // waits, 100 ms at a time, until its chunk is downloaded (or the cache has room for it).
    [[nodiscard]] StreamStatus readBlock(u32 block, u8* destination, u32* length,
                                         bool isResend) override;
    // Always code 5: the sending stream is read-only.
    [[nodiscard]] StreamStatus writeBlock(u32 block, const u8* source) override;
    // Called before the sender reads from `block`: cloud sets adapt the window and prefetch
    // the chunks in it.
    void prefetch(u64 block);
    // Gives the stream's files back to the mapper and drops its cloud chunks; any number of
    // times.
    void releaseFiles();
    // Once every block is delivered: each local source read by this stream must still have the
    // size and modification time it had at its first read, else bytes may have changed after
    // they were sent. Code 7 naming the first changed file (files skipped as failed are not
    // looked at); while failed files are skipped, each changed one is marked failed instead
    // (0x20) and the result is success.
    [[nodiscard]] StreamStatus checkSourcesUnchanged();

    u32 prefetchWindow() const { return mPrefetchWindow; }

    // s3::DownloadStream.
    u64 downloadSize() const override { return size(); }
    bool segmentAt(u64 position, Segment* out) const override;
    bool skipsFailedFiles() const override { return mSkipFailedFiles; }
    bool isDownloadFileFailed(u64 index) const override { return isFileFailed(index); }
    User::Ptr downloadUser() const override { return mUser; }

private:
    void markDownloadFailed(u64 index, const StreamStatus& status) override;
    [[nodiscard]] StreamStatus readCloudBlock(u32 block, u8* destination, bool isResend);
    bool isCloudSet() const;

    // Size and modification time (microseconds) of each local source at its first read.
    struct SourceStamp {
        bool known = false;
        u64 size = 0;
        u64 mtime = 0;
    };
    static bool stampOf(const boost::filesystem::path& path, SourceStamp* stamp);

    FileMapper* const mMapper;
    std::vector<SourceStamp> mSourceStamps;
    u64 mLastWindowChange = 0;
    u32 mPrefetchWindow = 1;
    i32 mWindowVotes = 0;
    bool mReadSinceChange = false;
};

// What the receiver's file writer keeps for one stream. The writer may derive from it to add
// its own per-stream work; the file manager only aborts it.
class ReceiverFileWriterInstance {
public:
    ReceiverFileWriterInstance(u64 streamId, User::Ptr user, ReceiverFileManager* owner)
        : mStreamId(streamId), mUser(std::move(user)), mOwner(owner) {}
    virtual ~ReceiverFileWriterInstance() = default;
    ReceiverFileWriterInstance(const ReceiverFileWriterInstance&) = delete;
    ReceiverFileWriterInstance& operator=(const ReceiverFileWriterInstance&) = delete;

    u64 streamId() const { return mStreamId; }
    const User::Ptr& user() const { return mUser; }
    ReceiverFileManager* owner() const { return mOwner; }
    bool isActive() const;
    StreamStatus result() const;
    // An active instance becomes inactive with code 2; its later writes and its finish answer
    // that.
    void abort();
    // The writer's own failure: the instance becomes inactive with `status`, or keeps the
    // failure it has.
    void fail(const StreamStatus& status);

private:
    const u64 mStreamId;
    const User::Ptr mUser;
    ReceiverFileManager* const mOwner;
    mutable w4::Mutex mLock;
    bool mActive = true;   // guarded by mLock
    StreamStatus mResult;  // guarded by mLock
};

using ReceiverFileWriterInstancePtr = std::shared_ptr<ReceiverFileWriterInstance>;

// The receiver's file writer as the receiver file managers use it: a writable mapper of 64 files
// whose flushes a pool of "recv writer" threads runs, and a cache of lines for data not yet
// written. The receiver's writer implements it; every call comes from the receiver thread that
// owns the stream, except the cache-line reads, which any thread may make.
class ReceiverFileWriting {
public:
    virtual ~ReceiverFileWriting() = default;

    // Starts the writer's pool once; code 9 "Failed to start file writer thread pool" when it
    // cannot.
    [[nodiscard]] virtual StreamStatus start() = 0;
    // The stream's instance; stream failures are recorded under `key` in the writer's mapper.
    [[nodiscard]] virtual ReceiverFileWriterInstancePtr createInstance(
        u64 streamId, const User::Ptr& user, const FileMapper::ErrorKey& key,
        ReceiverFileManager* owner) = 0;
    // Drops the instance and makes the mapper forget its stream.
    virtual void removeInstance(const ReceiverFileWriterInstancePtr& instance) = 0;
    // Writes (or caches) `length` bytes at `offset` of one file of the stream. `toNextBlock`
    // is how far the piece's start lies before the file's next multiple of 256. Code 5 for a
    // read-only mapper, 11 "Cache file full" when no cache line is free. Failed files of a
    // stream that skips them never reach the writer.
    [[nodiscard]] virtual StreamStatus writeBlock(ReceiverFileWriterInstance& instance,
                                                  u64 fileIndex,
                                                  const boost::filesystem::path& writePath,
                                                  u64 pathHash, u64 fileSize, u64 offset,
                                                  u32 length, const u8* source,
                                                  u32 toNextBlock) = 0;
    // Queues flushes of the stream's written files and closes those only it used; the ticket to
    // wait for, 0 when nothing had to be queued.
    [[nodiscard]] virtual u64 releaseStream(u64 streamId) = 0;
    // Waits until the instance has no pending writes and its stream is flushed as of
    // `flushTicket`; the instance's result, else the stream's first write error.
    [[nodiscard]] virtual StreamStatus finishInstance(ReceiverFileWriterInstance& instance,
                                                      u64 flushTicket) = 0;

    // Cache lines: the out-of-lines flag (a write found none free), allocated and maximum
    // counts, and lines allocated but unused.
    virtual bool outOfCacheLines() const = 0;
    virtual u64 allocatedCacheLines() const = 0;
    virtual u64 maxCacheLines() const = 0;
    virtual u64 unusedCacheLineCount() const = 0;
    // The short-of-lines mark that the receiver file managers keep on the writer.
    virtual bool shortOfCacheLines() const = 0;
    virtual void setShortOfCacheLines(bool isShort) = 0;
};

// The receiving stream of one receiver transfer: gates block writes on the create-files task,
// hands local data to the receiver's file writer and cloud data to its S3 upload, and collects
// the final result. Owned by the receiver transfer; the writer, the lock table, the part-file
// lists and the S3 manager outlive it.
class ReceiverFileManager : public FileManager,
                            public ReceiverFileReadiness,
                            public CreateFilesTaskOwner,
                            public s3::UploadOwner {
public:
    ReceiverFileManager(S3Manager* s3, FileLockTable* lockTable, PartFileLists* partFileLists,
                        const FileMapper::ErrorKey& errorKey, ReceiverFileWriting* writer);
    // Cancels, waits for the end of all file work and removes the writer instance.
    ~ReceiverFileManager() override;

    // Attaches the set and starts its create-files task, its writer instance and, for entries
    // in S3 roots, its upload.
    [[nodiscard]] StreamStatus setManifest(Manifest* manifest);
    // Always code 5: the receiving stream is write-only.
    [[nodiscard]] StreamStatus readBlock(u32 block, u8* destination, u32* length,
                                         bool isResend) override;
    // Code 3 while the block's file is not created yet: the receiver tries again later.
    [[nodiscard]] StreamStatus writeBlock(u32 block, const u8* source) override;
    // False while the upload holds back (its cache budget is spent or a chunk could not be
    // had), while the file a write waits for is not created, and before the writer's cache
    // lines run out: a tenth of them must stay free, a fifth once they ran short.
    bool canAcceptData() override;
    // Once per burst of writes: flushes and releases the stream's files (nothing without a
    // write since the last release).
    void releaseFiles();
    // Aborts the writer instance, stops the create-files task and finishes the upload (code 2),
    // which leaves the upload registry.
    void cancel();
    // Waits for the create-files task, the writer and the upload; the first failure of them.
    [[nodiscard]] StreamStatus finish();

    // The task, for the receiver transfer's pause, resume and release.
    CreateFilesTask& createFilesTask() { return mCreateFilesTask; }
    bool hasWriterInstance() const { return mWriterInstance != nullptr; }
    // The upload of the set's entries in S3 roots; null without any.
    const std::shared_ptr<s3::UploadTransfer>& upload() const { return mUpload; }

    // CreateFilesTaskOwner (called on the "create files" thread) and s3::UploadOwner (on the
    // cloud pool). NO_FILE_INDEX only records the failure.
    bool skipFailedFiles() const override { return FileManager::skipFailedFiles(); }
    u32 fileFlags(u64 index) override { return fileFlagWord(index); }
    bool isFileFailed(u64 index) const override { return FileManager::isFileFailed(index); }
    void markFileFailed(u64 index, u32 mark, const StreamStatus& status) override;

private:
    CreateFilesTask mCreateFilesTask;
    u64 mProgressSeen = 0;
    u64 mWaitingFile = 0;
    const FileMapper::ErrorKey mErrorKey;
    ReceiverFileWriting* const mWriter;
    ReceiverFileWriterInstancePtr mWriterInstance;
    bool mReleased = true;
    // The latest flush ticket of this stream: finish waits for it, whatever other streams of
    // the writer released since.
    u64 mFlushTicket = 0;
    std::shared_ptr<s3::UploadTransfer> mUpload;
};

} // namespace vq

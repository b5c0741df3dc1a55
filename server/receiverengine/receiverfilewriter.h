// vq::ReceiverFileWriter: the receiver's write-back cache between the "receiver" thread and
// the destination files. The receiver thread copies each block once, into a 1 MiB cache line
// aligned to 1 MiB of its file; once per pass of the receive loop the lines filled since the
// last pass go as jobs to a pool of "recv writer" threads, which write each line's dirty bytes
// through the writer's own mapper (64 open files) as the file's owner, and give the line back
// to the free list. The same jobs carry this pass's processed-byte counts of each source back
// to the receiver thread, which reads them in collectCompletions once their lines are written.
//
// Cache line: the owning stream, its shared file, file index and key, the line's file offset
// (a multiple of LINE_SIZE), LINE_SIZE data bytes and a dirty map of one bit per data byte.
// Neither the data nor the map is touched beyond the span the line's writes cover, so a line
// that holds one small file keeps a page or two resident, not LINE_SIZE and its map.
// Lines are allocated lazily, ALLOCATION_STEP at a time, up to the line limit, and freed again
// when any stream finishes.
//
// Checkpoints: pushFlushRequests confirms a checkpoint (confirmations left = FLUSH_CONFIRMATIONS,
// checkpoint id = tag, set under the caller's lock) only once every block of the stream
// written before the call is in its file and the files were synced: the stream's lines go to
// the pool at once, the confirmation waits for the last of them and for flushes of the stream
// still under way, and then for a flush of each written file. A failed flush, or a stream that
// failed before, confirms nothing and leaves the caller's places as they are. The places are
// written on the receiver thread only (in the call or in a later collectCompletions), and only
// while the stream is registered, so a session that goes leaves no job holding them.
//
// Flushes: in a batch of files (a checkpoint's, or the files the mapper gave back in one pass),
// eight or more small files (up to 1 MiB) on one file system share one syncfs; fewer files, or
// larger ones, take a fdatasync each. Each file's flush point is taken before the syncfs, so a
// write that races it leaves the file unflushed. A file system whose sync fails has its files
// synced one by one.
//
// Lifetime: removeInstance detaches the stream's file manager from its instance under the
// instance's lock, so jobs still in the pool (they skip the writes of a closed stream) never
// reach a destroyed file manager.
//
// Threads: every operation belongs to the receiver thread that owns the streams, except
// unusedCacheLineCount, allocatedCacheLines, maxCacheLines and outOfCacheLines (any thread).
// Per block the writer allocates nothing once the block's line is taken; a new line costs its
// request and its line-table node, and a source's first bytes in a line's job one map node.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/files/filemanager.h"
#include "server/files/filemapper.h"
#include "server/framework/request.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/streamstatus.h"

namespace vq {

// Where collectCompletions hands the processed bytes of each source: `startMicros` is when the
// pool finished the record's job, `nowMicros` when the receiver thread collected it.
struct ProcessedBytesSink {
    virtual ~ProcessedBytesSink() = default;
    virtual void onProcessedBytes(u64 sourceKey, u64 bytes, u32 value, u64 startMicros,
                                  u64 nowMicros) = 0;
};

class ReceiverFileWriter : public ReceiverFileWriting {
public:
    static constexpr u64 LINE_SIZE = 0x100000;
    static constexpr u64 DEFAULT_LINE_LIMIT = 256;
    static constexpr u64 ALLOCATION_STEP = 100;
    static constexpr u32 MAX_OPEN_FILES = 64;
    static constexpr u32 FLUSH_CONFIRMATIONS = 5;

    struct CacheLine;
    class Instance;
    struct Checkpoint;

    // Source key -> this pass's processed bytes and the packet's 32-bit header value.
    struct ProcessedBytes {
        u64 bytes = 0;
        u32 value = 0;
    };
    using ProcessedBytesMap = std::unordered_map<u64, ProcessedBytes>;

    // The job of one line filled since the last push (or of the pass's processed bytes alone).
    // Owns its line until the job gives it back; a job dropped unrun frees it.
    class FileWriteRequest : public RequestDataBase {
    public:
        explicit FileWriteRequest(CacheLine* line);
        ~FileWriteRequest() override;

        CacheLine* line;
        ProcessedBytesMap processed;
        u64 sequence = 0;  // the stream's push count when it was queued
    };

    // The flushes of one mapper batch; a checkpoint's also carries the checkpoint.
    class FileFlushRequest : public RequestDataBase {
    public:
        FileFlushRequest();
        ~FileFlushRequest() override;

        FileMapper::RequestBatch batch;
        // The registered owners of the batch's files, found when it was queued: a failed
        // flush is marked through them.
        std::vector<std::shared_ptr<Instance>> owners;
        std::unique_ptr<Checkpoint> checkpoint;
        bool succeeded = true;  // no file of the checkpoint's stream failed
    };

    ReceiverFileWriter();
    // Stops the pool (queued jobs are dropped unrun) and frees every line.
    ~ReceiverFileWriter() override;
    ReceiverFileWriter(const ReceiverFileWriter&) = delete;
    ReceiverFileWriter& operator=(const ReceiverFileWriter&) = delete;

    // Before start: the pool's thread count (0 counts as 1).
    void setThreadCount(u32 count);
    // Before start: called from a pool thread whenever a flush job has finished, or a line
    // comes free while the cache is short, so that the receiver collects it and answers the
    // sender without waiting for its next pass.
    void setWake(std::function<void()> wake) { mWake = std::move(wake); }
    // The most lines that may exist; raising it lets the next allocation make more.
    void setLineLimit(u64 limit);

    // ReceiverFileWriting.
    [[nodiscard]] StreamStatus start() override;
    [[nodiscard]] ReceiverFileWriterInstancePtr createInstance(
        u64 streamId, const User::Ptr& user, const FileMapper::ErrorKey& key,
        ReceiverFileManager* owner) override;
    void removeInstance(const ReceiverFileWriterInstancePtr& instance) override;
    [[nodiscard]] StreamStatus writeBlock(ReceiverFileWriterInstance& instance, u64 fileIndex,
                                          const boost::filesystem::path& writePath,
                                          u64 pathHash, u64 fileSize, u64 offset, u32 length,
                                          const u8* source, u32 toNextBlock) override;
    [[nodiscard]] u64 releaseStream(u64 streamId) override;
    [[nodiscard]] StreamStatus finishInstance(ReceiverFileWriterInstance& instance,
                                              u64 flushTicket) override;
    bool outOfCacheLines() const override { return mCacheFull.load(std::memory_order_relaxed); }
    u64 allocatedCacheLines() const override {
        return mAllocatedLines.load(std::memory_order_relaxed);
    }
    u64 maxCacheLines() const override { return mLineLimit.load(std::memory_order_relaxed); }
    u64 unusedCacheLineCount() const override;
    bool shortOfCacheLines() const override { return mShort.load(std::memory_order_relaxed); }
    void setShortOfCacheLines(bool isShort) override {
        mShort.store(isShort, std::memory_order_relaxed);
    }

    // Adds one processed datagram of a source to this pass; key 0 does nothing.
    void addProcessedBytes(u64 sourceKey, u64 bytes, u32 value);
    // Sends the lines filled since the last push, the pass's processed bytes and the mapper's
    // pending flushes to the pool.
    void pushWriteRequests();
    // Hands the processed bytes of finished jobs to `sink`, gives returned files back to the
    // mapper, completes finished flushes and moves checkpoints on.
    void collectCompletions(ProcessedBytesSink& sink);
    // Queues the checkpoint `tag` of the stream (see the file comment). An unknown or closed
    // stream confirms nothing.
    void pushFlushRequests(u64 streamId, u32 tag, w4::Mutex* lock, u32* confirmationsLeft,
                           u32* checkpointId);

    // The stream's own error, else the mapper's recorded error for it, else success.
    [[nodiscard]] StreamStatus streamStatus(u64 streamId) const;
    // True for an absent or closed instance; else false while lines of it wait in the pool or
    // its files are not flushed as of its last release.
    bool isInstanceIdle(u64 streamId) const;
    // Nothing of the stream left anywhere in the writer, closed or not: no line in the table or
    // the pool, no checkpoint waiting, its last release flushed.
    bool isStreamFinished(u64 streamId) const;

    // What the tests look at: jobs finished (their results are ready to collect), and
    // checkpoints confirmed or refused.
    struct Counters {
        std::atomic<u64> lineJobs{0};
        std::atomic<u64> flushWrittenJobs{0};
        std::atomic<u64> checkpointJobs{0};
        std::atomic<u64> checkpointsConfirmed{0};
        std::atomic<u64> checkpointsRefused{0};
        // Flushes: syncs of a whole file system for a batch of files, and files synced alone.
        std::atomic<u64> fileSystemSyncs{0};
        std::atomic<u64> fileSyncs{0};
        // Free heap pages handed back once no stream held lines any more.
        std::atomic<u64> memoryReleases{0};
    };
    const Counters& counters() const { return mCounters; }
    const FileMapper& fileMapper() const { return mMapper; }
    size_t lineTableSize() const { return mLineTable.size(); }

    // Test seam: runs at the start of every job on a "recv writer" thread, before it touches
    // its line or files, with the stream of the job's line (0 for flushes and for processed
    // bytes alone). Null (the default) runs nothing.
    using JobHook = void (*)(void* context, u64 streamId);
    static void setJobHook(JobHook hook, void* context);

private:
    struct LineKey {
        u64 streamId;
        u64 fileIndex;
        u64 lineOffset;
        bool operator==(const LineKey& o) const {
            return streamId == o.streamId && fileIndex == o.fileIndex && lineOffset == o.lineOffset;
        }
    };
    struct LineKeyHash {
        size_t operator()(const LineKey& k) const noexcept;
    };
    using RequestPtr = boost::intrusive_ptr<FileWriteRequest>;
    using FlushRequestPtr = boost::intrusive_ptr<FileFlushRequest>;
    struct ProcessedRecord {
        u64 timeMicros;
        ProcessedBytesMap processed;
    };
    struct ReturnedFile {
        u64 key;
        const SharedFile* file;
    };

    [[nodiscard]] StreamStatus writePiece(Instance& instance, u64 fileIndex,
                                          const boost::filesystem::path& writePath, u64 pathHash,
                                          u64 fileSize, u64 offset, u64 end, const u8* source);
    void allocateLines();
    CacheLine* takeFreeLine();
    void recycleLine(CacheLine* line);
    // The free list's tail; mWriterLock held.
    void appendFreeLineLocked(CacheLine* line);
    std::shared_ptr<Instance> findInstance(u64 streamId) const;
    void queueJobs(std::list<QueuedRequest>& jobs);
    FlushRequestPtr makeFlushRequest(FileMapper::RequestBatch batch);
    void queueFlushJob(const FlushRequestPtr& request, std::list<QueuedRequest>& jobs);
    // Without a sink the processed bytes stay for the next collectCompletions.
    void collect(ProcessedBytesSink* sink);
    void advanceCheckpoints();
    // The caller's places, when the stream is still registered and has not failed.
    void confirm(const Checkpoint& checkpoint, bool flushed);
    void freeUnusedLines();

    // The pool's jobs.
    void processWrites(FileWriteRequest& request);
    void flushFiles(FileFlushRequest& request);
    // A file system is synced as a whole for at least this many small files of one batch.
    static constexpr size_t kFilesPerFileSystemSync = 8;
    static constexpr u64 kLargestFileOfFileSystemSync = 1 << 20;
    // Flushes every file of the batch and sets each request's status.
    void syncBatch(FileMapper::RequestBatch& batch);
    // The end of a line's job, also for a line dropped unrun: back to the free list.
    void completeLine(FileWriteRequest& request);

    FileMapper mMapper;
    RequestProcessor mPool;
    u32 mThreadCount = 1;
    std::atomic<u64> mLineLimit{DEFAULT_LINE_LIMIT};
    std::atomic<u64> mAllocatedLines{0};
    std::atomic<bool> mCacheFull{false};
    std::atomic<bool> mShort{false};

    // Receiver thread only.
    std::unordered_map<LineKey, RequestPtr, LineKeyHash> mLineTable;
    FileWriteRequest* mCurrent = nullptr;  // in mLineTable
    RequestPtr mProcessedRequest;
    std::vector<std::unique_ptr<Checkpoint>> mWaitingCheckpoints;

    mutable w4::Mutex mWriterLock;
    CacheLine* mFreeHead = nullptr;  // guarded by mWriterLock
    CacheLine* mFreeTail = nullptr;
    u64 mFreeCount = 0;
    std::vector<ProcessedRecord> mProcessedRecords;
    std::vector<ReturnedFile> mReturnedFiles;
    std::vector<FlushRequestPtr> mFinishedFlushes;
    std::function<void()> mWake;
    std::vector<std::unique_ptr<Checkpoint>> mReadyCheckpoints;

    // Receiver thread only: the registered instances, and the lists collectCompletions swaps
    // in so that a pass allocates nothing once they have grown.
    std::unordered_map<u64, std::shared_ptr<Instance>> mInstances;
    std::vector<ProcessedRecord> mCollectedRecords;
    std::vector<ReturnedFile> mCollectedFiles;
    std::vector<FlushRequestPtr> mCollectedFlushes;

    Counters mCounters;
};

} // namespace vq

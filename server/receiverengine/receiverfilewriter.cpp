/*
 * Collects received blocks in cache lines, writes the lines to their files on a thread pool and
 * confirms checkpoints once the data before them is on disk. The receiver thread fills lines in
 * writeBlock, hands them over in pushWriteRequests and picks up results in collectCompletions.
 * Pool jobs leave those results in lists guarded by mWriterLock and don't touch the file mapper or
 * the instance table, so whatever they need travels in their requests. Lines circulate between a
 * free list and the requests. A checkpoint waits first for its stream's lines, then for a flush of
 * its files.
 */
#include "server/receiverengine/receiverfilewriter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "arch/clock.h"
#include "arch/log.h"
#include "arch/memory.h"

namespace vq {

namespace {

std::atomic<ReceiverFileWriter::JobHook> sJobHook{nullptr};
std::atomic<void*> sJobHookContext{nullptr};

// Called at the start of each pool job. Stream 0 stands for a job that is not tied to one stream's
// line, such as a flush.
void runJobHook(u64 streamId)
{
    if (ReceiverFileWriter::JobHook hook = sJobHook.load())
        hook(sJobHookContext.load(), streamId);
}

// One bit per byte of a cache line. Only the words between mLow and mHigh hold bits; the rest
// count as clear and are never touched, so that a line written in one small piece costs a page
// of its map, not all of it: a cache of small files would otherwise make every line's map
// resident. A word is zeroed when the window first takes it in.
class DirtyMap {
public:
    static constexpr u64 SIZE = ReceiverFileWriter::LINE_SIZE;
    static constexpr u64 WORDS = SIZE / 64;

    // The array is deliberately left uninitialised: zeroing it here would touch every page of the
    // map, which the window is there to avoid.
    DirtyMap() : mWords(new u64[WORDS]) {}

    void set(u64 start, u64 size)
    {
        QV_CHECK_FATAL(start + size <= SIZE);
        // An empty range must leave before last is computed, as start + size - 1 would wrap around
        // for start 0 and size 0.
        if (size == 0 || start + size > SIZE)
            return;
        const u64 last = start + size - 1;
        const u64 w0 = start / 64;
        const u64 w1 = last / 64;
        // An empty window has mLow at or above mHigh, so there is nothing to join and the new
        // words become the whole window.
        if (mLow >= mHigh) {
            zero(w0, w1 + 1);
            mLow = w0;
            mHigh = w1 + 1;
        } else {
            if (w0 < mLow) {
                // The gap up to the old window is zeroed too, because findNext reads every word
                // inside the window. With a window of words 10 to 11 and a range in words 3 to 4,
                // words 3 to 9 are cleared and the window becomes 3 to 11.
                zero(w0, mLow);
                mLow = w0;
            }
            if (w1 + 1 > mHigh) {
                zero(mHigh, w1 + 1);
                mHigh = w1 + 1;
            }
        }
        // head keeps the bits from start upwards, tail those up to last. For start 70 and size 10,
        // last is 79 and both lie in word 1: head covers bits 6 to 63, tail bits 0 to 15, and
        // together they set bits 6 to 15, ten in all.
        const u64 head = ~u64(0) << (start % 64);
        const u64 tail = ~u64(0) >> (63 - last % 64);
        if (w0 == w1) {
            mWords[w0] |= head & tail;
        } else {
            mWords[w0] |= head;
            // Words strictly between the two ends are covered whole, so they are assigned without
            // regard to what they held.
            for (u64 w = w0 + 1; w < w1; ++w)
                mWords[w] = ~u64(0);
            mWords[w1] |= tail;
        }
    }

    // The first run of set bits at or after `position`: (start, length), (SIZE, 0) for none.
    std::pair<u64, u64> findNext(u64 position) const
    {
        if (position >= SIZE || mLow >= mHigh)
            return {SIZE, 0};
        u64 w = position / 64;
        u64 bits = 0;
        // Words below the window were never initialised and must not be read, so the search jumps
        // to the first word that was. A position past the window leaves bits at 0, and the loop
        // below ends at its first step.
        if (w < mLow) {
            w = mLow;
            bits = mWords[w];
        } else if (w < mHigh) {
            bits = mWords[w] & (~u64(0) << (position % 64));
        }
        while (bits == 0) {
            if (++w >= mHigh)
                return {SIZE, 0};
            bits = mWords[w];
        }
        // The loop ended with a bit set, which __builtin_ctzll needs: its result is undefined for
        // 0.
        const u64 start = w * 64 + u64(__builtin_ctzll(bits));
        // The bits below start are masked off so that an earlier gap in the same word isn't taken
        // for the end of the run. With bits 6 to 15 of word 1 set, start is 70, the first clear
        // bit is 16, and the length is 64 + 16 - 70 = 10.
        u64 clear = ~mWords[w] & (~u64(0) << (start % 64));
        while (clear == 0) {
            // A run that reaches the end of the window ends there, since words outside it count as
            // clear.
            if (++w >= mHigh)
                return {start, w * 64 - start};
            clear = ~mWords[w];
        }
        return {start, w * 64 + u64(__builtin_ctzll(clear)) - start};
    }

    void clear()
    {
        // Only the bounds are reset, so clearing costs the same for a full line as for an empty
        // one. Old bits stay in the array and are zeroed when set takes their words in again.
        mLow = WORDS;
        mHigh = 0;
    }

private:
    void zero(u64 from, u64 to) { std::memset(mWords.get() + from, 0, size_t(to - from) * sizeof(u64)); }

    std::unique_ptr<u64[]> mWords;  // uninitialised outside [mLow, mHigh)
    u64 mLow = WORDS;
    u64 mHigh = 0;
};

} // namespace

// A line belongs either to the free list, linked through next, or to one FileWriteRequest, which
// deletes it if the request is dropped. Its instance and file are set only while it is in a
// request.
struct ReceiverFileWriter::CacheLine {
    CacheLine* next = nullptr;
    std::shared_ptr<Instance> instance;
    SharedFilePtr file;
    u64 fileIndex = 0;
    // The path hash under which the mapper knows the file; returnFile needs it after the line has
    // given up its own reference.
    u64 fileKey = 0;
    u64 lineOffset = 0;
    // Not initialised: only the runs marked in dirty are ever written to the file.
    std::unique_ptr<u8[]> data{new u8[LINE_SIZE]};
    DirtyMap dirty;
};

// Moves from holder to holder as it progresses: the instance's list while lines are outstanding,
// mReadyCheckpoints, mWaitingCheckpoints, then the flush request that decides it. The three
// pointers refer to places of the stream's session and are written only by confirm.
struct ReceiverFileWriter::Checkpoint {
    u64 streamId = 0;
    u32 tag = 0;
    w4::Mutex* lock = nullptr;
    u32* confirmationsLeft = nullptr;
    u32* checkpointId = nullptr;
    u64 pushedBefore = 0;  // lines of the stream with a sequence up to this one must be done
    // Counted down by completeLine; at zero the checkpoint moves on to wait for its files.
    u32 linesLeft = 0;
};

// The writer's own state of one stream. Lines and flush requests hold shared references, so it can
// outlive its entry in mInstances until the last job is done with it.
class ReceiverFileWriter::Instance : public ReceiverFileWriterInstance {
public:
    Instance(u64 streamId, User::Ptr user, ReceiverFileManager* owner)
        : ReceiverFileWriterInstance(streamId, std::move(user), owner), ownerLink(owner) {}

    w4::Mutex lock;
    // The stream's file manager while it is registered; null once removed, so that jobs that
    // outlive the stream leave it alone.
    ReceiverFileManager* ownerLink;  // guarded by lock
    u32 pending = 0;                 // lines in the line table or the pool; guarded by lock
    std::vector<std::unique_ptr<Checkpoint>> checkpoints;  // waiting for lines; guarded by lock
    // Receiver thread only.
    std::weak_ptr<Instance> self;  // what the lines it fills hold
    // Sequence number of the line pushed last. The first line gets 1, which leaves 0 to mean a
    // request that was never pushed.
    u64 pushed = 0;
    // The highest flush ticket the stream has to wait for; 0 means that no flush was asked for.
    u64 flushTicket = 0;
};

// The line may be null: such a request only carries processed byte counts to the pool and back.
ReceiverFileWriter::FileWriteRequest::FileWriteRequest(CacheLine* l) : line(l)
{
    processed.max_load_factor(1.0f);
    processed.rehash(16);
}

// Frees the line of a job that never ran. completeLine sets the pointer to null before it puts the
// line on the free list, otherwise the line would be deleted while listed there.
ReceiverFileWriter::FileWriteRequest::~FileWriteRequest() { delete line; }

ReceiverFileWriter::FileFlushRequest::FileFlushRequest() = default;
ReceiverFileWriter::FileFlushRequest::~FileFlushRequest() = default;

size_t ReceiverFileWriter::LineKeyHash::operator()(const LineKey& k) const noexcept
{
    u64 h = k.streamId * 0x9E3779B97F4A7C15ull;
    h ^= (k.fileIndex + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull;
    // Line offsets are multiples of LINE_SIZE, so they are divided down to a line number first;
    // their low bits are all zero and would add nothing to the hash.
    h ^= (k.lineOffset / LINE_SIZE) * 0x94D049BB133111EBull;
    return size_t(h ^ (h >> 31));
}

void ReceiverFileWriter::setJobHook(JobHook hook, void* context)
{
    // The context is stored before the hook, so that a job which already sees the new hook also
    // finds the context meant for it.
    sJobHookContext.store(context);
    sJobHook.store(hook);
}

ReceiverFileWriter::ReceiverFileWriter() : mMapper(true, MAX_OPEN_FILES), mPool(true)
{
    mLineTable.max_load_factor(1.0f);
}

ReceiverFileWriter::~ReceiverFileWriter()
{
    // Queued jobs are dropped unrun: their requests free their lines.
    mPool.stop();
    mCurrent = nullptr;
    mLineTable.clear();
    mProcessedRequest.reset();
    mFinishedFlushes.clear();
    // Free lines are held by plain pointers, so nothing else deletes them; lines in requests went
    // with their requests.
    CacheLine* line = mFreeHead;
    while (line) {
        CacheLine* next = line->next;
        delete line;
        line = next;
    }
    mFreeHead = mFreeTail = nullptr;
}

// Read only when start launches the pool, so a later call doesn't change a running one. Zero is
// raised to one thread.
void ReceiverFileWriter::setThreadCount(u32 count) { mThreadCount = std::max<u32>(count, 1); }

// Checked only when lines are added: lowering the limit stops growth but takes back no line that
// already exists.
void ReceiverFileWriter::setLineLimit(u64 limit) { mLineLimit.store(limit); }

StreamStatus ReceiverFileWriter::start()
{
    // A second call on a running pool succeeds without allocating another batch of lines.
    if (mPool.isStarted())
        return StreamStatus();
    if (!mPool.start(mThreadCount, "recv writer"))
        return StreamStatus(StreamError_Resources, "Failed to start file writer thread pool");
    allocateLines();
    return StreamStatus();
}

// Adds one batch of lines to the free list, or nothing once the limit is reached. mAllocatedLines
// counts the free lines and those in use alike.
void ReceiverFileWriter::allocateLines()
{
    const u64 limit = mLineLimit.load();
    const u64 allocated = mAllocatedLines.load();
    if (allocated >= limit)
        return;
    // The last batch is cut to what the limit leaves: with a limit of 100 and 90 lines allocated,
    // at most 10 are added. The check above keeps the count over zero, so head and tail are set
    // after the loop.
    const u64 count = std::min(limit - allocated, ALLOCATION_STEP);
    CacheLine* head = nullptr;
    CacheLine* tail = nullptr;
    for (u64 i = 0; i < count; ++i) {
        CacheLine* line = new CacheLine;
        if (tail)
            tail->next = line;
        else
            head = line;
        tail = line;
    }
    // The batch was chained without the lock and is now attached in one step, so pool jobs
    // returning lines don't wait for the allocations.
    w4::MutexLock lock(mWriterLock);
    if (mFreeTail)
        mFreeTail->next = head;
    else
        mFreeHead = head;
    mFreeTail = tail;
    mFreeCount += count;
    mAllocatedLines.fetch_add(count);
}

ReceiverFileWriter::CacheLine* ReceiverFileWriter::takeFreeLine()
{
    w4::MutexLock lock(mWriterLock);
    // Lines are taken from the head and returned at the tail. Null means that the list is empty,
    // and the caller decides whether to grow it.
    CacheLine* line = mFreeHead;
    if (!line)
        return nullptr;
    mFreeHead = line->next;
    // Taking the last line must reset the tail too, or the next append would link to a line that
    // is in use.
    if (!mFreeHead)
        mFreeTail = nullptr;
    line->next = nullptr;
    --mFreeCount;
    return line;
}

u64 ReceiverFileWriter::unusedCacheLineCount() const
{
    w4::MutexLock lock(mWriterLock);
    return mFreeCount;
}

std::shared_ptr<ReceiverFileWriter::Instance> ReceiverFileWriter::findInstance(u64 streamId) const
{
    auto it = mInstances.find(streamId);
    return it == mInstances.end() ? nullptr : it->second;
}

ReceiverFileWriterInstancePtr ReceiverFileWriter::createInstance(u64 streamId,
                                                                 const User::Ptr& user,
                                                                 const FileMapper::ErrorKey& key,
                                                                 ReceiverFileManager* owner)
{
    auto instance = std::make_shared<Instance>(streamId, user, owner);
    // writePiece only has a plain reference to the instance and needs a shared one for the line it
    // fills. The link is weak because an instance that owned itself would never be freed.
    instance->self = instance;
    mInstances[streamId] = instance;
    if (mMapper.writable())
        mMapper.registerStream(streamId, key);
    return instance;
}

void ReceiverFileWriter::removeInstance(const ReceiverFileWriterInstancePtr& base)
{
    if (!base)
        return;
    auto* instance = static_cast<Instance*>(base.get());
    const u64 streamId = instance->streamId();
    {
        // The lock makes a job that is reporting a failed file finish before the link goes; later
        // jobs find it null. Waiting checkpoints are dropped here and below because they point
        // into the stream's session.
        w4::MutexLock lock(instance->lock);
        instance->ownerLink = nullptr;
        instance->checkpoints.clear();
    }
    std::erase_if(mWaitingCheckpoints,
                  [&](const std::unique_ptr<Checkpoint>& c) { return c->streamId == streamId; });
    mMapper.forgetStream(streamId);
    auto it = mInstances.find(streamId);
    // A newer instance may have been registered under the same stream id; its entry must stay.
    if (it != mInstances.end() && it->second.get() == instance)
        mInstances.erase(it);
}

StreamStatus ReceiverFileWriter::writeBlock(ReceiverFileWriterInstance& base, u64 fileIndex,
                                            const boost::filesystem::path& writePath,
                                            u64 pathHash, u64 fileSize, u64 offset, u32 length,
                                            const u8* source, u32 toNextBlock)
{
    (void)toNextBlock;  // lines are aligned to the file, not to its blocks
    if (length == 0)
        return StreamStatus();
    auto& instance = static_cast<Instance&>(base);
    if (!instance.isActive())
        return instance.result();
    // Written as a subtraction because offset + length could wrap around. For a file of 100 bytes
    // and offset 90 there is room for 10, so a length of 20 is refused.
    if (offset > fileSize || length > fileSize - offset)
        return StreamStatus(StreamError_OffsetOutOfRange, {}, fileIndex);

    const u64 end = offset + length;
    while (offset < end) {
        // The mask rounds down to the line's start and works only while LINE_SIZE is a power of
        // two. A block of 30 bytes that starts 10 bytes before a line's end becomes a piece of 10
        // and one of 20 in the next line.
        const u64 lineOffset = offset & ~(LINE_SIZE - 1);
        const u64 pieceEnd = std::min(lineOffset + LINE_SIZE, end);
        StreamStatus status =
            writePiece(instance, fileIndex, writePath, pathHash, fileSize, offset, pieceEnd, source);
        if (!status.ok()) {
            ReceiverFileManager* owner = instance.owner();
            // Only a changed file can be skipped, and only if the stream's owner allows it; the
            // rest of the block is then still tried. Other failures end the call, while pieces
            // stored before them stay in their lines.
            if (status.code != StreamError_FileChanged || !owner || !owner->skipFailedFiles())
                return status;
            status.fileIndex = fileIndex;
            owner->markFileFailed(fileIndex, FileFailure_CreateChanged, status);
        }
        // Advanced for a skipped piece too, so that source keeps matching offset.
        source += pieceEnd - offset;
        offset = pieceEnd;
    }
    return StreamStatus();
}

StreamStatus ReceiverFileWriter::writePiece(Instance& instance, u64 fileIndex,
                                            const boost::filesystem::path& writePath,
                                            u64 pathHash, u64 fileSize, u64 offset, u64 end,
                                            const u8* source)
{
    const u64 lineOffset = offset & ~(LINE_SIZE - 1);
    const u64 streamId = instance.streamId();
    FileWriteRequest* request = nullptr;
    // Consecutive blocks mostly land in the same line, so the line used last is tried before the
    // table is searched.
    if (mCurrent) {
        const CacheLine* line = mCurrent->line;
        if (line->instance.get() == &instance && line->fileIndex == fileIndex &&
            line->lineOffset == lineOffset)
            request = mCurrent;
    }
    if (!request) {
        auto found = mLineTable.find(LineKey{streamId, fileIndex, lineOffset});
        if (found != mLineTable.end())
            request = found->second.get();
    }
    if (!request) {
        // An empty free list is grown once and tried again. If that gives no line either, the
        // limit is reached and the caller gets StreamError_CacheFull.
        CacheLine* line = takeFreeLine();
        if (!line) {
            allocateLines();
            line = takeFreeLine();
        }
        if (!line) {
            mCacheFull.store(true, std::memory_order_relaxed);
            return StreamStatus(StreamError_CacheFull);
        }
        mCacheFull.store(false, std::memory_order_relaxed);
        FileMapper::AcquireResult acquired =
            mMapper.acquireFile(streamId, writePath.native(), pathHash, fileSize, fileIndex);
        if (!acquired.file) {
            // The line has no instance or file yet, so it can go straight back to the free list.
            // It was not counted in pending either.
            recycleLine(line);
            return acquired.status;
        }
        // The reference keeps the instance alive until the line's job is done, even if the stream
        // is removed in the meantime.
        line->instance = instance.self.lock();
        line->file = std::move(acquired.file);
        line->fileIndex = fileIndex;
        line->fileKey = pathHash;
        line->lineOffset = lineOffset;
        line->dirty.clear();
        RequestPtr fresh(new FileWriteRequest(line));
        {
            w4::MutexLock lock(instance.lock);
            // Counted while the line is still in the table, so a stream with unpushed data is not
            // taken for idle. completeLine lowers the count again, possibly on a pool thread,
            // hence the lock.
            ++instance.pending;
        }
        request = fresh.get();
        mLineTable.emplace(LineKey{streamId, fileIndex, lineOffset}, std::move(fresh));
    }
    CacheLine& line = *request->line;
    // Bytes received twice simply overwrite each other, and the dirty map merges ranges that
    // overlap or touch.
    std::memcpy(line.data.get() + (offset - lineOffset), source, size_t(end - offset));
    line.dirty.set(offset - lineOffset, end - offset);
    mCurrent = request;
    return StreamStatus();
}

// For lines that hold no instance and no file; it resets neither.
void ReceiverFileWriter::recycleLine(CacheLine* line)
{
    w4::MutexLock lock(mWriterLock);
    appendFreeLineLocked(line);
}

// The caller must hold mWriterLock.
void ReceiverFileWriter::appendFreeLineLocked(CacheLine* line)
{
    line->next = nullptr;
    if (mFreeTail)
        mFreeTail->next = line;
    else
        mFreeHead = line;
    mFreeTail = line;
    ++mFreeCount;
}

u64 ReceiverFileWriter::releaseStream(u64 streamId)
{
    const u64 ticket = mMapper.releaseStream(streamId);
    // Only the highest ticket is kept, so waiting for it covers the earlier releases too.
    if (auto instance = findInstance(streamId))
        instance->flushTicket = std::max(instance->flushTicket, ticket);
    return ticket;
}

void ReceiverFileWriter::addProcessedBytes(u64 sourceKey, u64 bytes, u32 value)
{
    if (sourceKey == 0)
        return;
    // The count rides with the line filled last and is reported after that line's job, so a sender
    // hears of its bytes once they were processed rather than when they were cached. Without a
    // current line, a request with no line carries it.
    FileWriteRequest* request = mCurrent;
    if (!request) {
        if (!mProcessedRequest)
            mProcessedRequest.reset(new FileWriteRequest(nullptr));
        request = mProcessedRequest.get();
    }
    ProcessedBytes& entry = request->processed[sourceKey];
    // Byte counts add up while the last value wins: 100 bytes with value 1 and then 50 with value
    // 2 are reported as 150 bytes with value 2.
    entry.bytes += bytes;
    entry.value = value;
}

// Hands over every line in the table, of all streams and however little it holds, followed by the
// flushes the mapper has pending.
void ReceiverFileWriter::pushWriteRequests()
{
    std::list<QueuedRequest> jobs;
    auto lineJob = [this](RequestPtr request) {
        // The queued request owns the object and so keeps the plain pointer in the job valid for
        // as long as the job exists.
        FileWriteRequest* raw = request.get();
        return QueuedRequest(std::move(request), [this, raw] {
            processWrites(*raw);
            return RequestHandlerResult();
        });
    };
    if (mProcessedRequest)
        jobs.push_back(lineJob(std::move(mProcessedRequest)));
    for (auto& [key, request] : mLineTable) {
        // Numbered per stream before the request is moved away. Checkpoints compare against this
        // number to tell the lines before them from later ones.
        request->sequence = ++request->line->instance->pushed;
        jobs.push_back(lineJob(std::move(request)));
    }
    mLineTable.clear();
    // The request it points to now belongs to a job that may already be finished; the next write
    // must look its line up again.
    mCurrent = nullptr;
    mProcessedRequest.reset();
    if (mMapper.pendingRequestCount() > 0)
        queueFlushJob(makeFlushRequest(mMapper.takePendingRequests()), jobs);
    queueJobs(jobs);
}

ReceiverFileWriter::FlushRequestPtr ReceiverFileWriter::makeFlushRequest(FileMapper::RequestBatch batch)
{
    FlushRequestPtr request(new FileFlushRequest);
    // Each stream that owns a file of the batch is listed once. The flush job finds them here
    // because mInstances is left to the receiver thread.
    for (const FileMapper::FileRequest& file : batch.requests) {
        for (const auto& [streamId, fileIndex] : file.owners) {
            auto instance = findInstance(streamId);
            if (instance &&
                std::find(request->owners.begin(), request->owners.end(), instance) ==
                    request->owners.end())
                request->owners.push_back(std::move(instance));
        }
    }
    // Moved last, since the loop above still reads the batch.
    request->batch = std::move(batch);
    return request;
}

void ReceiverFileWriter::queueFlushJob(const FlushRequestPtr& request,
                                       std::list<QueuedRequest>& jobs)
{
    FileFlushRequest* raw = request.get();
    jobs.emplace_back(request, [this, raw] {
        flushFiles(*raw);
        return RequestHandlerResult();
    });
}

void ReceiverFileWriter::queueJobs(std::list<QueuedRequest>& jobs)
{
    if (jobs.empty())
        return;
    // Without a running pool the jobs are settled on the calling thread below, in the same lists a
    // pool job would use, so that collect needs no separate path for them.
    if (mPool.isStarted()) {
        mPool.queue().pushAll(jobs);
        return;
    }
    const bool flushes = std::any_of(jobs.begin(), jobs.end(), [](const QueuedRequest& job) {
        return dynamic_cast<FileFlushRequest*>(job.requestData.get()) != nullptr;
    });
    QV_LOG_ERROR(flushes ? "Failed to push flush requests." : "Failed to push write requests.");
    // Nothing is written; what waits for these jobs learns so now instead of never.
    const StreamStatus failed(StreamError_Resources);
    for (QueuedRequest& job : jobs) {
        if (auto* write = dynamic_cast<FileWriteRequest*>(job.requestData.get())) {
            // The stream must be failed first: completeLine takes the instance out of the line and
            // lowers pending, which may be what a waiting caller looks at.
            if (write->line && write->line->instance)
                write->line->instance->fail(failed);
            completeLine(*write);
        } else if (auto* flush = dynamic_cast<FileFlushRequest*>(job.requestData.get())) {
            for (FileMapper::FileRequest& file : flush->batch.requests)
                file.status = failed;
            flush->succeeded = false;
            w4::MutexLock lock(mWriterLock);
            mFinishedFlushes.emplace_back(flush);
        }
    }
    jobs.clear();
}

// ---- the pool's jobs ---------------------------------------------------------------------------

void ReceiverFileWriter::processWrites(FileWriteRequest& request)
{
    CacheLine* line = request.line;
    runJobHook(line && line->instance ? line->instance->streamId() : 0);
    // Lines of a stream that has already failed are not written, but they still go through
    // completeLine below.
    if (line && line->instance && line->instance->isActive()) {
        Instance& instance = *line->instance;
        const User::Ptr& user = instance.user();
        // Files are written as the stream's user. Without a user, or if the switch fails, the
        // whole stream fails and nothing of the line is written.
        if (!user || !user->impersonate()) {
            instance.fail(StreamStatus(StreamError_UserPermissions, {}, line->fileIndex));
        } else {
            StreamStatus status;
            // Only marked runs are written, one call for each. Writing the whole line would put
            // unset memory over parts of the file that were not received.
            for (auto run = line->dirty.findNext(0); run.second > 0;
                 run = line->dirty.findNext(run.first + run.second)) {
                status = line->file->write(line->lineOffset + run.first, run.second,
                                           line->data.get() + run.first);
                if (!status.ok())
                    break;
            }
            if (!status.ok()) {
                status.fileIndex = line->fileIndex;
                bool kept = false;
                // Only these two errors can be booked on the file alone; any other fails the
                // stream, as do these if the owner doesn't skip failed files.
                if (status.code == StreamError_FileChanged || status.code == StreamError_IoError) {
                    // Held through markFileFailed, so that removeInstance can't clear the link
                    // while the manager is being used.
                    w4::MutexLock lock(instance.lock);
                    if (instance.ownerLink && instance.ownerLink->skipFailedFiles()) {
                        const u32 mark = status.code == StreamError_FileChanged
                                             ? u32(FileFailure_CreateChanged)
                                             : u32(FileFailure_WriteError);
                        instance.ownerLink->markFileFailed(line->fileIndex, mark, status);
                        kept = true;
                    }
                }
                if (!kept)
                    instance.fail(status);
            }
        }
    }
    // Reached on every path. A line that skipped it would never return to the free list, and its
    // stream would stay pending for good.
    completeLine(request);
}

// Runs on a pool thread after a line's job, or on the thread calling queueJobs if the pool isn't
// running. It may only be called once for a request, as it gives the line away.
void ReceiverFileWriter::completeLine(FileWriteRequest& request)
{
    CacheLine* line = request.line;
    std::shared_ptr<Instance> instance;
    ReturnedFile returned{0, nullptr};
    if (line) {
        // Moved out so that the free line doesn't keep the stream's instance alive; the local copy
        // is needed for the count below.
        instance = std::move(line->instance);
        // The mapper's entry keeps the file open until the receiver thread returns it.
        returned = ReturnedFile{line->fileKey, line->file.get()};
        line->file.reset();
        line->dirty.clear();
        request.line = nullptr;
    }
    const u64 now = w4::monotonicMicros();
    {
        w4::MutexLock lock(mWriterLock);
        if (line) {
            if (returned.file)
                mReturnedFiles.push_back(returned);
            appendFreeLineLocked(line);
        }
        if (!request.processed.empty())
            mProcessedRecords.push_back(ProcessedRecord{now, std::move(request.processed)});
    }
    mCounters.lineJobs.fetch_add(1, std::memory_order_relaxed);
    // A sender held back for want of lines may send again once this line is free.
    if (mWake && mShort.load(std::memory_order_relaxed))
        mWake();
    if (!instance)
        return;
    // Last: a stream without pending lines has its lines and files back in the lists above, and
    // the checkpoints they completed ready.
    {
        w4::MutexLock lock(instance->lock);
        --instance->pending;
        for (auto it = instance->checkpoints.begin(); it != instance->checkpoints.end();) {
            Checkpoint& checkpoint = **it;
            if (request.sequence != 0 && request.sequence <= checkpoint.pushedBefore &&
                --checkpoint.linesLeft == 0) {
                // mWriterLock is taken inside the instance's lock here, so no code may take the
                // two in the opposite order.
                w4::MutexLock writerLock(mWriterLock);
                mReadyCheckpoints.push_back(std::move(*it));
                it = instance->checkpoints.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The last reference of a removed stream's instance may go here, outside every lock.
    instance.reset();
}

void ReceiverFileWriter::syncBatch(FileMapper::RequestBatch& batch)
{
    // One syncfs per file system serves a batch of many small files far better than a
    // fdatasync each. But syncfs waits on every dirty page of that file system, other
    // programs' too, so a few files or a large one take their own fdatasync. A file system
    // whose sync fails has its files synced one by one, so that the failure is still each
    // file's own.
    struct FileSystem {
        u64 device;
        int descriptor;
        size_t files;
        bool synced;
    };
    std::vector<FileSystem> fileSystems;
    // Flush points of the files that join a shared sync; an index in group other than SIZE_MAX
    // tells which file system a file was put with.
    std::vector<u64> covered(batch.requests.size(), 0);
    std::vector<size_t> group(batch.requests.size(), SIZE_MAX);
    if (batch.requests.size() >= kFilesPerFileSystemSync) {
        for (size_t i = 0; i < batch.requests.size(); ++i) {
            SharedFile& file = *batch.requests[i].file;
            // These keep SIZE_MAX as their group and are synced on their own further down.
            if (!file.canShareSync() || file.expectedSize() > kLargestFileOfFileSystemSync)
                continue;
            size_t g = 0;
            while (g < fileSystems.size() && fileSystems[g].device != file.device())
                ++g;
            if (g == fileSystems.size())
                fileSystems.push_back({file.device(), file.descriptor(), 0, false});
            ++fileSystems[g].files;
            group[i] = g;
            // Taken before the sync: only what was written by then is on the disk after it.
            covered[i] = file.flushPoint();
        }
        for (FileSystem& fileSystem : fileSystems) {
            // The limit applies again for each file system, since a large batch may be spread
            // thinly. If the limit were 10, twelve files split seven and five would all be synced
            // one by one.
            if (fileSystem.files < kFilesPerFileSystemSync)
                continue;
            w4::File syncer = w4::File::borrow(fileSystem.descriptor, w4::File::Access_ReadWrite);
            fileSystem.synced = syncer.syncFileSystem();
            mCounters.fileSystemSyncs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    for (size_t i = 0; i < batch.requests.size(); ++i) {
        FileMapper::FileRequest& file = batch.requests[i];
        if (group[i] != SIZE_MAX && fileSystems[group[i]].synced) {
            // The shared sync did the disk work, so the file is only told up to which point its
            // writes are covered; anything written after that stays unflushed.
            file.status = file.file->completeFlush(covered[i], StreamStatus());
        } else {
            file.status = file.file->flush();
            mCounters.fileSyncs.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void ReceiverFileWriter::flushFiles(FileFlushRequest& request)
{
    runJobHook(0);
    const u64 checkpointStream = request.checkpoint ? request.checkpoint->streamId : 0;
    std::atomic<u64>& finished =
        request.checkpoint ? mCounters.checkpointJobs : mCounters.flushWrittenJobs;
    syncBatch(request.batch);
    for (FileMapper::FileRequest& file : request.batch.requests) {
        if (file.status.ok())
            continue;
        // A batch may hold other streams' files, and only those of the checkpoint's own stream can
        // refuse it. This is decided before the status may be reset below, so a skipped file still
        // refuses the checkpoint.
        if (request.checkpoint && file.owners.count(checkpointStream))
            request.succeeded = false;
        // Streams that skip failed files keep the failure as the file's; the batch then hands
        // back success, unless a stream that does not skip owns the file too.
        bool allKept = !file.owners.empty();
        // For a file owned by two streams of which only one skips failures, that one gets its
        // mark, and the error still stays in the batch for the other. A failed file without owners
        // keeps its error too.
        for (const auto& [streamId, fileIndex] : file.owners) {
            bool kept = false;
            for (const auto& instance : request.owners) {
                if (instance->streamId() != streamId)
                    continue;
                w4::MutexLock lock(instance->lock);
                if (instance->ownerLink && instance->ownerLink->skipFailedFiles()) {
                    StreamStatus status = file.status;
                    status.fileIndex = fileIndex;
                    instance->ownerLink->markFileFailed(fileIndex, FileFailure_WriteError, status);
                    kept = true;
                }
            }
            allKept = allKept && kept;
        }
        if (allKept)
            file.status = StreamStatus();
    }
    {
        // From here on the receiver thread may take the request, so nothing but the counter and
        // the wake-up follows.
        w4::MutexLock lock(mWriterLock);
        mFinishedFlushes.emplace_back(&request);
    }
    finished.fetch_add(1, std::memory_order_relaxed);
    if (mWake)
        mWake();
}

// ---- completions and checkpoints -----------------------------------------------------------

void ReceiverFileWriter::collectCompletions(ProcessedBytesSink& sink) { collect(&sink); }

// Takes over what the pool jobs finished. With a null sink the processed byte records stay where
// they are for the next call that has one.
void ReceiverFileWriter::collect(ProcessedBytesSink* sink)
{
    {
        w4::MutexLock lock(mWriterLock);
        if (sink)
            mCollectedRecords.swap(mProcessedRecords);
        // The lists are swapped so that the lock is held only briefly and the sink and the mapper
        // are called without it. The collected lists were emptied at the end of the last call.
        mCollectedFiles.swap(mReturnedFiles);
        mCollectedFlushes.swap(mFinishedFlushes);
        for (auto& checkpoint : mReadyCheckpoints)
            mWaitingCheckpoints.push_back(std::move(checkpoint));
        mReadyCheckpoints.clear();
    }
    if (sink && !mCollectedRecords.empty()) {
        const u64 now = w4::monotonicMicros();
        for (const ProcessedRecord& record : mCollectedRecords) {
            for (const auto& [sourceKey, processed] : record.processed)
                sink->onProcessedBytes(sourceKey, processed.bytes, processed.value,
                                       record.timeMicros, now);
        }
    }
    mCollectedRecords.clear();
    // The stream's flow control takes no data while the flag is set, so no write would come to
    // clear it: lines that came back clear it here.
    if (!mCollectedFiles.empty())
        mCacheFull.store(false, std::memory_order_relaxed);
    for (const ReturnedFile& returned : mCollectedFiles)
        mMapper.returnFile(returned.key, returned.file);
    mCollectedFiles.clear();
    for (FlushRequestPtr& request : mCollectedFlushes) {
        // The mapper must learn the outcome first, as confirm asks it for the stream's error.
        mMapper.completeRequests(std::move(request->batch));
        if (request->checkpoint)
            confirm(*request->checkpoint, request->succeeded);
        // Lets go of the instances now rather than when the request itself is freed.
        request->owners.clear();
    }
    mCollectedFlushes.clear();
    // Flushes that just completed may have been what a checkpoint was waiting for.
    advanceCheckpoints();
}

void ReceiverFileWriter::pushFlushRequests(u64 streamId, u32 tag, w4::Mutex* lock,
                                           u32* confirmationsLeft, u32* checkpointId)
{
    auto instance = findInstance(streamId);
    // A refused checkpoint is only counted; the caller's two places keep their values.
    if (!instance || !instance->isActive()) {
        mCounters.checkpointsRefused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto checkpoint = std::make_unique<Checkpoint>();
    checkpoint->streamId = streamId;
    checkpoint->tag = tag;
    checkpoint->lock = lock;
    checkpoint->confirmationsLeft = confirmationsLeft;
    checkpoint->checkpointId = checkpointId;
    // Every block stored so far, also those still in the line table, must be on disk first.
    bool hasLines;
    {
        w4::MutexLock guard(instance->lock);
        hasLines = instance->pending > 0;
    }
    if (hasLines)
        pushWriteRequests();
    {
        w4::MutexLock guard(instance->lock);
        // Both numbers are read under one lock after the push, so linesLeft is exactly the lines
        // up to pushedBefore that are still outstanding. Jobs that finished in between have
        // already lowered pending.
        checkpoint->pushedBefore = instance->pushed;
        checkpoint->linesLeft = instance->pending;
        if (checkpoint->linesLeft > 0) {
            instance->checkpoints.push_back(std::move(checkpoint));
            return;
        }
    }
    // With no line outstanding, no job would ever move the checkpoint on, so it skips that stage.
    mWaitingCheckpoints.push_back(std::move(checkpoint));
    advanceCheckpoints();
}

void ReceiverFileWriter::advanceCheckpoints()
{
    std::list<QueuedRequest> jobs;
    for (auto it = mWaitingCheckpoints.begin(); it != mWaitingCheckpoints.end();) {
        std::unique_ptr<Checkpoint>& checkpoint = *it;
        const u64 streamId = checkpoint->streamId;
        auto instance = findInstance(streamId);
        // Nothing can confirm a checkpoint once its stream is gone or has an error, so it is
        // refused rather than kept waiting.
        if (!instance || !instance->isActive() || !mMapper.streamError(streamId).ok()) {
            confirm(*checkpoint, false);
            it = mWaitingCheckpoints.erase(it);
            continue;
        }
        // A flush of the stream's files under way may still fail: its outcome comes first.
        if (mMapper.streamHasRequestsInFlight(streamId)) {
            ++it;
            continue;
        }
        // A ticket of 0 means that the stream has nothing left to flush, and the checkpoint is
        // confirmed without a job.
        if (mMapper.queueFlushes(streamId) == 0) {
            confirm(*checkpoint, true);
            it = mWaitingCheckpoints.erase(it);
            continue;
        }
        // Takes everything the mapper has pending, so the batch can include files of other
        // streams.
        FlushRequestPtr request = makeFlushRequest(mMapper.takePendingRequests());
        // The request owns the checkpoint from now on; the erase below only removes the emptied
        // pointer.
        request->checkpoint = std::move(checkpoint);
        queueFlushJob(request, jobs);
        it = mWaitingCheckpoints.erase(it);
    }
    queueJobs(jobs);
}

void ReceiverFileWriter::confirm(const Checkpoint& checkpoint, bool flushed)
{
    // The places belong to the stream's session: only touched while its stream is registered.
    auto instance = findInstance(checkpoint.streamId);
    // Checked again although the flush succeeded, because the stream may have failed or been
    // removed while the job was running.
    if (!flushed || !instance || !instance->isActive() ||
        !mMapper.streamError(checkpoint.streamId).ok()) {
        mCounters.checkpointsRefused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (checkpoint.lock) {
        // Both values are written under the session's lock, so a reader that holds it never sees a
        // new id with an old count. Without a lock they are written directly.
        w4::MutexLock lock(*checkpoint.lock);
        *checkpoint.confirmationsLeft = FLUSH_CONFIRMATIONS;
        *checkpoint.checkpointId = checkpoint.tag;
    } else {
        *checkpoint.confirmationsLeft = FLUSH_CONFIRMATIONS;
        *checkpoint.checkpointId = checkpoint.tag;
    }
    mCounters.checkpointsConfirmed.fetch_add(1, std::memory_order_relaxed);
}

// ---- stream state ------------------------------------------------------------------------------

StreamStatus ReceiverFileWriter::streamStatus(u64 streamId) const
{
    auto instance = findInstance(streamId);
    // The instance's own failure goes before an error the mapper holds for the stream.
    if (instance && !instance->isActive())
        return instance->result();
    return mMapper.streamError(streamId);
}

bool ReceiverFileWriter::isInstanceIdle(u64 streamId) const
{
    auto instance = findInstance(streamId);
    // A failed stream counts as idle even with lines still in the pool; isStreamFinished is the
    // stricter test and waits for those.
    if (!instance || !instance->isActive())
        return true;
    {
        w4::MutexLock lock(instance->lock);
        if (instance->pending > 0)
            return false;
    }
    // Having no lines left is not enough: the flush the stream was last given a ticket for must be
    // done as well, unless it has none.
    return instance->flushTicket == 0 || !mMapper.writable() ||
           mMapper.streamFlushed(streamId, instance->flushTicket);
}

// True once nothing refers to the stream any more. Unlike isInstanceIdle it also waits for
// checkpoints, and it makes no exception for a failed stream.
bool ReceiverFileWriter::isStreamFinished(u64 streamId) const
{
    auto instance = findInstance(streamId);
    if (!instance)
        return true;
    {
        w4::MutexLock lock(instance->lock);
        if (instance->pending > 0 || !instance->checkpoints.empty())
            return false;
    }
    for (const auto& checkpoint : mWaitingCheckpoints) {
        if (checkpoint->streamId == streamId)
            return false;
    }
    return mMapper.streamFlushed(streamId, instance->flushTicket);
}

// Blocks the calling thread until the stream's data is written and flushed or the stream has
// failed. An instance that is no longer the registered one has nothing to wait for and gives
// success at once.
StreamStatus ReceiverFileWriter::finishInstance(ReceiverFileWriterInstance& base, u64 flushTicket)
{
    auto instance = findInstance(base.streamId());
    if (!instance || instance.get() != &base)
        return StreamStatus();
    const u64 streamId = instance->streamId();
    instance->flushTicket = std::max(instance->flushTicket, flushTicket);
    bool finalFlushQueued = false;
    // A healthy stream passes the idle test twice: the first time queues the final flush, the
    // second time finds it done.
    for (;;) {
        // This thread is the one that would push: lines and flushes of the stream must not
        // wait for a pass that cannot come while it waits here.
        if (!mLineTable.empty() || mMapper.pendingRequestCount() > 0)
            pushWriteRequests();
        // There is no sink here, so byte reports wait for the next collectCompletions.
        collect(nullptr);
        if (isInstanceIdle(streamId)) {
            if (finalFlushQueued || !instance->isActive())
                break;
            // Lines written after the last release made their files unflushed again: the end
            // of the stream is reported only once they are on disk too.
            const u64 ticket = mMapper.queueFlushes(streamId);
            instance->flushTicket = std::max(instance->flushTicket, ticket);
            // Set so that the final flush is asked for once only; a ticket of 0 means that there
            // was nothing to flush, and the wait is over.
            finalFlushQueued = true;
            if (ticket == 0)
                break;
            continue;
        }
        // Nothing signals this thread, so it looks again after each short sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    freeUnusedLines();
    if (!instance->isActive())
        return instance->result();
    return mMapper.streamError(streamId);
}

// Gives back all free lines at once; later writes grow the cache again through allocateLines.
void ReceiverFileWriter::freeUnusedLines()
{
    CacheLine* line;
    u64 freed;
    u64 stillAllocated;
    {
        w4::MutexLock lock(mWriterLock);
        line = mFreeHead;
        freed = mFreeCount;
        mFreeHead = mFreeTail = nullptr;
        mFreeCount = 0;
        // fetch_sub returns the value from before: with 100 lines allocated and 60 of them free,
        // 100 - 60 = 40 are still in use.
        stillAllocated = mAllocatedLines.fetch_sub(freed) - freed;
    }
    // The list was detached under the lock, so the deletes can run without holding up the pool.
    while (line) {
        CacheLine* next = line->next;
        delete line;
        line = next;
    }
    // The lines' pages stay with the heap otherwise: every server would keep the size of the
    // largest transfer it ever took.
    if (freed > 0 && stillAllocated == 0) {
        // Done only when the last line is gone, and not again on later calls that find no line to
        // free.
        w4::releaseFreeMemory();
        mCounters.memoryReleases.fetch_add(1, std::memory_order_relaxed);
    }
    QV_LOG_DEBUG_INFO("File writer: (%llu) unused cachelines released, (%llu) allocated cachelines "
                      "still in use.",
                      static_cast<unsigned long long>(freed),
                      static_cast<unsigned long long>(stillAllocated));
}

} // namespace vq

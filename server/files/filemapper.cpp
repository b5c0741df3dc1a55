/*
 * Keeps a bounded list of recently used files open and moves blocks to and from them, by
 * memory-mapped view or by positioned reads and writes. A caller acquires a file, does its I/O and
 * returns it; the use count from acquire to return keeps the entry alive after it has left the
 * open list. In a writable mapper an unflushed entry is not dropped but turned into a flush
 * request. The owner takes such requests as a numbered batch, has them flushed and hands them
 * back, and streams compare the batch number with their ticket to learn whether their files are
 * done.
 */
#include "server/files/filemapper.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "arch/crashlog.h"
#include "arch/errortext.h"
#include "arch/log.h"

namespace vq {

bool parseFileDriver(const std::string& name, u32* out)
{
    u32 driver;
    if (name == "mem_map")
        driver = FileDriver_MemMap;
    else if (name == "raw")
        driver = FileDriver_Raw;
    else
        return false;
    // A null out makes the call a plain check of the name.
    if (out)
        *out = driver;
    return true;
}

namespace {

// The defaults are read once, when acquireFile creates an entry; a later change does not reach
// files that already exist.
std::atomic<u32> sDefaultReadDriver{FileDriver_MemMap};
std::atomic<u32> sDefaultWriteDriver{FileDriver_Raw};
std::atomic<SharedFile::FlushHook> sFlushHook{nullptr};
std::atomic<void*> sFlushHookContext{nullptr};
std::atomic<SharedFile::FlushResultHook> sFlushResultHook{nullptr};
std::atomic<void*> sFlushResultHookContext{nullptr};

const char* driverName(u32 driver) { return driver == FileDriver_Raw ? "raw" : "mem_map"; }

// ---- faults in mapped views ----
//
// A copy to or from a view runs under a guard of this thread: the view's byte range and where
// to jump back to. A SIGBUS whose address lies in the range jumps back and the copy reports
// failure; any other SIGBUS (another thread's, another range) is left to the crash report.

struct BusGuard {
    // The range is half open and means something only while jump is set; a null jump says that no
    // guarded copy runs on this thread.
    const u8* begin;
    const u8* end;
    sigjmp_buf* jump;
};
// Constant initialisation matters here: the signal handler reads this variable and must not
// trigger a lazy constructor.
constinit thread_local BusGuard tlsBusGuard{nullptr, nullptr, nullptr};

// On a match this does not return: control reappears in guardedCopy, at a sigsetjmp that now
// yields 1. Returning false passes the fault on.
bool busFaultHook(void* faultAddress, void* ucontext, void*)
{
    BusGuard& guard = tlsBusGuard;
    const u8* at = static_cast<const u8*>(faultAddress);
    if (guard.jump && at >= guard.begin && at < guard.end) {
        sigjmp_buf* jump = guard.jump;
        // Disarmed before the jump, so that a later fault on this thread cannot jump into a frame
        // that has ended.
        guard.jump = nullptr;
        // The copy saved no signal mask (that would cost a system call per block): put back
        // the mask the fault interrupted, which unblocks SIGBUS for the next fault.
        if (ucontext) {
            ::pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(ucontext)->uc_sigmask,
                              nullptr);
        } else {
            // Without the interrupted context the old mask is unknown, so just SIGBUS is unblocked
            // and the other signals stay as they are.
            sigset_t bus;
            sigemptyset(&bus);
            sigaddset(&bus, SIGBUS);
            ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        }
        siglongjmp(*jump, 1);
    }
    return false;
}

// openFile calls this before it maps, so the hook is in place before a view can fault. The
// registration runs once per process, however many files are mapped.
void installBusFaultHook()
{
    static std::once_flag once;
    std::call_once(once, [] { w4::crashLog_setBusFaultHook(&busFaultHook, nullptr); });
}

// False when a fault in the view stopped the copy. Nothing with a destructor may live in this
// frame: the jump back skips it.
__attribute__((noinline)) bool guardedCopy(u8* destination, const u8* source, u64 length,
                                           bool isRead)
{
    BusGuard& guard = tlsBusGuard;
    // Just the mapped side is guarded. A fault in the caller's own buffer lies outside the range
    // and is not turned into a failed copy.
    const u8* view = isRead ? source : destination;
    guard.begin = view;
    guard.end = view + length;
    sigjmp_buf jump;
    // Returns 0 when the jump point is set and 1 when the hook jumps back. By then part of the
    // block may have been copied, so the destination's content is unspecified after a failure.
    if (sigsetjmp(jump, 0) != 0)
        return false;  // the hook has cleared the guard and restored the mask
    // Armed last, once the range and the jump buffer are both valid, because a fault may use them
    // from here on.
    guard.jump = &jump;
    // The two fences keep the compiler from moving the copy outside the stores that arm and disarm
    // the guard; the handler runs on this same thread, so no hardware fence is needed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(destination, source, size_t(length));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard.jump = nullptr;
    return true;
}

bool inRange(u64 offset, u64 length, u64 size)
{
    // Subtracting avoids the overflow that offset + length could have. With size 100, offset 90
    // and length 10 pass (90 <= 90) and length 11 fails (90 > 89). An empty range at the very end
    // passes.
    return length <= size && offset <= size - length;
}

} // namespace

// ---- SharedFile ------------------------------------------------------------------------------

SharedFile::SharedFile(bool readOnly, u32 driver, std::string path, u64 expectedSize)
    : mReadOnly(readOnly), mDriver(driver), mPath(std::move(path)), mExpectedSize(expectedSize)
{
}

SharedFile::~SharedFile()
{
    // mOpened says that an open was attempted, not that it succeeded.
    if (mOpened.load(std::memory_order_acquire))
        QV_LOG_DEBUG_INFO("Closing file %s", mPath.c_str());
    // The members go in reverse order: the view before the descriptor it borrows.
}

void SharedFile::setFlushHook(FlushHook hook, void* context)
{
    // The context is stored first because completeFlush loads the hook first: a flush that sees
    // the new hook then also finds its context.
    sFlushHookContext.store(context);
    sFlushHook.store(hook);
}

void SharedFile::setFlushResultHook(FlushResultHook hook, void* context)
{
    sFlushResultHookContext.store(context);
    sFlushResultHook.store(hook);
}

// Double-checked open. The release store of mOpened publishes the status, driver, descriptor and
// view written by openFile, so later calls use them without the lock. A failed open sets mOpened
// too, which is why it is not retried.
bool SharedFile::ensureOpen()
{
    if (!mOpened.load(std::memory_order_acquire)) {
        w4::MutexLock lock(mLock);
        if (!mOpened.load(std::memory_order_relaxed)) {
            QV_LOG_DEBUG_INFO("Opening file %s", mPath.c_str());
            mOpenStatus = openFile();
            mOpened.store(true, std::memory_order_release);
        }
    }
    return mOpenStatus.ok();
}

// Runs once, under mLock, from ensureOpen. It checks the size, settles the driver and only then
// hands the descriptor to the object.
StreamStatus SharedFile::openFile()
{
    const auto access = mReadOnly ? w4::File::Access_Read : w4::File::Access_ReadWrite;
    w4::File file;
    if (!file.open(mPath, access, w4::File::Disposition_OpenExisting)) {
        const int err = file.lastError();
        // A path that no longer exists is reported like a changed file, apart from real I/O
        // trouble such as missing permission.
        if (err == ENOENT || err == ENOTDIR)
            return StreamStatus(StreamError_FileChanged, w4::systemErrorText(err));
        return StreamStatus(StreamError_IoError, "Failed to open file " + w4::systemErrorText(err));
    }
    struct stat st {};
    const u64 size = file.stat(&st) ? u64(st.st_size) : 0;
    mDevice = u64(st.st_dev);
    // The mapping length, the range checks and the read-ahead window all use mExpectedSize from
    // here on, so the file must have exactly that size now.
    if (size != mExpectedSize) {
        // Room for the worst case: two 20-digit numbers and 33 characters of text make 73, plus
        // the terminator.
        char text[96];
        std::snprintf(text, sizeof text, "File size changed [prev=%llu, read=%llu] ",
                      static_cast<unsigned long long>(mExpectedSize),
                      static_cast<unsigned long long>(size));
        return StreamStatus(StreamError_FileChanged, text);  // the descriptor closes here
    }
    // A small read-only file is read whole into its buffer: a view costs a map and an unmap,
    // whose TLB shootdowns dominate the send of many small files.
    if (mReadOnly && mDriver == FileDriver_MemMap && mExpectedSize > 0 &&
        mExpectedSize <= SMALL_READ_SIZE)
        mDriver = FileDriver_Raw;
    // The limit is inclusive: a read-only file of 65536 bytes has moved to the raw driver by now,
    // one of 65537 is still mapped.
    if (mDriver == FileDriver_MemMap) {
        installBusFaultHook();
        // The view borrows the descriptor, so that the raw driver still has it when mapping
        // fails.
        if (!mMapping.map(w4::File::borrow(file.fd(), access), !mReadOnly, mExpectedSize)) {
            QV_LOG_DEBUG_ERROR("Memory mapping failed [%s]: falling back to pread/pwrite: %s.",
                               w4::systemErrorText(errno).c_str(), mPath.c_str());
            mDriver = FileDriver_Raw;
        }
    }
    // The driver is final at this point; nothing outside this function changes it.
    mFile = std::move(file);
    // Read-only raw files alone get a buffer, and readRaw takes a null mBuffer as the sign of a
    // writable file. The buffer is no larger than the file: 10000 bytes for a file of 10000, 65536
    // for one of 200000.
    if (mDriver == FileDriver_Raw && mReadOnly) {
        mBuffer = std::make_unique_for_overwrite<u8[]>(
            std::max<u64>(1, std::min(READ_BUFFER_SIZE, mExpectedSize)));
        mBufferOffset = -1;
    }
    return StreamStatus();
}

StreamStatus SharedFile::read(u64 offset, u64 length, u8* destination)
{
    if (!ensureOpen())
        return mOpenStatus;
    // The view pointer and the window arithmetic below do no checks of their own and depend on
    // this one.
    if (!inRange(offset, length, mExpectedSize))
        return StreamStatus(StreamError_OffsetOutOfRange);
    if (mDriver == FileDriver_Raw)
        return readRaw(offset, length, destination);
    const u8* view = static_cast<const u8*>(mMapping.view());
    if (!guardedCopy(destination, view + offset, length, true))
        return StreamStatus(StreamError_IoError, "memory mapped file read IO error");
    return StreamStatus();
}

// Copies from a read-ahead window and moves it when the offset falls outside. Example: a
// 200000-byte file with window 65536 to 131072, read at 130000 for 5000 bytes. The first pass
// copies 1072 bytes up to the window's end, the next drops the window, and the third loads 131072
// to 196608 and copies the remaining 3928.
StreamStatus SharedFile::readRaw(u64 offset, u64 length, u8* destination)
{
    if (!mBuffer) {
        // A writable file has no read-ahead; its own File object keeps this read's error
        // apart from a concurrent write's.
        w4::File reader = w4::File::borrow(mFile.fd(), w4::File::Access_Read);
        u64 got = 0;
        if (!reader.readAt(offset, destination, length, &got))
            return StreamStatus(StreamError_IoError,
                                "Failed to read from file: " + w4::systemErrorText(reader.lastError()));
        // The range was checked against the size found at the open, so a short read means the file
        // has shrunk since.
        if (got != length)
            return StreamStatus(StreamError_IoError, "Failed to read from file: file size changed.");
        return StreamStatus();
    }
    while (length > 0) {
        // A negative offset means that no window is loaded. Rounding down moves the start back by
        // at most 16383 bytes, so a fresh window contains the wanted offset and the loop makes
        // progress after each refill.
        if (mBufferOffset < 0) {
            const u64 start = offset & ~(READ_ALIGNMENT - 1);
            const u64 end = std::min(start + READ_BUFFER_SIZE, mExpectedSize);
            u64 got = 0;
            if (!mFile.readAt(start, mBuffer.get(), end - start, &got))
                return StreamStatus(StreamError_IoError,
                                    "Failed to read from file: " + w4::systemErrorText(mFile.lastError()));
            if (got != end - start)
                return StreamStatus(StreamError_IoError,
                                    "Failed to read from file: file size changed.");
            // Set only after a complete read: a failed refill leaves the window invalid and the
            // next call tries again.
            mBufferOffset = i64(start);
        }
        const u64 windowStart = u64(mBufferOffset);
        // Must be the same end as the refill computed; near the end of the file the window is
        // shorter than the buffer.
        const u64 windowEnd = std::min(windowStart + READ_BUFFER_SIZE, mExpectedSize);
        if (offset >= windowStart && offset < windowEnd) {
            const u64 n = std::min(length, windowEnd - offset);
            std::memcpy(destination, mBuffer.get() + (offset - windowStart), size_t(n));
            destination += n;
            offset += n;
            length -= n;
        } else {
            mBufferOffset = -1;
        }
    }
    return StreamStatus();
}

StreamStatus SharedFile::write(u64 offset, u64 length, const u8* source)
{
    // A read-only view would fault and a read-only descriptor refuse: say so instead.
    if (mReadOnly)
        return StreamStatus(StreamError_ReadOnly);
    if (!ensureOpen())
        return mOpenStatus;
    if (!inRange(offset, length, mExpectedSize))
        return StreamStatus(StreamError_OffsetOutOfRange);
    // One lock for writes and flushPoint: a flush point cannot fall between a write's bump and its
    // copy. It also keeps mFile's error that of this write.
    w4::MutexLock lock(mLock);
    // Bumped before the data moves, so isFlushed is already false while the copy runs. A write
    // that fails still counts, since part of it may have landed.
    mWriteGeneration.fetch_add(1, std::memory_order_acq_rel);
    if (mDriver == FileDriver_Raw) {
        if (!mFile.writeAt(offset, source, length))
            return StreamStatus(StreamError_IoError,
                                "Failed to write to file: " + w4::systemErrorText(mFile.lastError()));
        return StreamStatus();
    }
    u8* view = static_cast<u8*>(mMapping.view());
    if (!guardedCopy(view + offset, source, length, false))
        return StreamStatus(StreamError_IoError, "memory mapped file write IO error");
    return StreamStatus();
}

bool SharedFile::canShareSync() const
{
    // mOpened is tested first: its acquire load makes the status and the driver, both written by
    // the open, readable here without the lock.
    return mOpened.load(std::memory_order_acquire) && mOpenStatus.ok() && !mReadOnly &&
           mDriver == FileDriver_Raw;
}

u64 SharedFile::flushPoint()
{
    // Writes hold the lock while they bump and copy, so this value covers exactly the writes
    // that have finished.
    w4::MutexLock lock(mLock);
    // Relaxed is enough, as the lock already orders this load after the writes it covers.
    return mWriteGeneration.load(std::memory_order_relaxed);
}

// Shared end of flush and of a sync done elsewhere. The result hook can turn success into failure
// but not the reverse, and the mark comes last so that both hooks still see the file as unflushed
// by this flush.
StreamStatus SharedFile::completeFlush(u64 covered, StreamStatus result)
{
    if (FlushHook hook = sFlushHook.load())
        hook(this, sFlushHookContext.load());
    if (FlushResultHook hook = sFlushResultHook.load()) {
        if (!hook(this, sFlushResultHookContext.load()) && result.ok())
            result = StreamStatus(StreamError_IoError,
                                  "Failed to flush file: " + w4::systemErrorText(EIO));
    }
    markFlushed(covered);
    return result;
}

StreamStatus SharedFile::flush()
{
    // Must precede the sync. Taken afterwards, it could include a write that the sync missed.
    const u64 covered = flushPoint();
    StreamStatus result;
    // A file that was acquired but never read or written has nothing to sync; it is still marked
    // flushed, which lets the mapper drop its entry.
    if (mOpened.load(std::memory_order_acquire)) {
        QV_LOG_DEBUG_INFO("Flushing file %s", mPath.c_str());
        if (!mOpenStatus.ok()) {
            result = mOpenStatus;
        } else if (mDriver == FileDriver_MemMap) {
            if (!mMapping.flush())
                result = StreamStatus(StreamError_IoError, "memory mapped file flush IO error: " +
                                                               w4::systemErrorText(errno));
        } else if (!mReadOnly) {
            // Its own File object: writes may run beside the sync and set mFile's status.
            w4::File syncer = w4::File::borrow(mFile.fd(), w4::File::Access_ReadWrite);
            if (!syncer.syncData())
                result = StreamStatus(StreamError_IoError,
                                      "Failed to flush file: " + w4::systemErrorText(syncer.lastError()));
        }
    }
    return completeFlush(covered, result);
}

// Raises the mark and never lowers it: if a flush covering 5 ends before one covering 3, the mark
// stays 5. Example of a late write: a new file has write generation 1 and mark 0, two writes make
// it 3, a flush covers 3, a write during the sync makes it 4. The mark becomes 3 and the file
// still counts as unflushed.
void SharedFile::markFlushed(u64 generation)
{
    u64 seen = mFlushedGeneration.load(std::memory_order_relaxed);
    while (seen < generation &&
           !mFlushedGeneration.compare_exchange_weak(seen, generation, std::memory_order_acq_rel))
        ;
}

// ---- FileMapper ------------------------------------------------------------------------------

FileMapper::FileMapper(bool writable, u32 maxOpenFiles)
    : mReadOnly(!writable), mMaxOpenFiles(std::max<u32>(maxOpenFiles, 1))
{
    mStreamErrorKeys.max_load_factor(1.0f);
    mWriteErrors.max_load_factor(1.0f);
    mEntries.max_load_factor(1.0f);
}

FileMapper::~FileMapper()
{
    // The list links live inside the entries, so the list is emptied before the entries are
    // destroyed; Boost's default hooks assert that they are unlinked by then.
    mOpenList.clear();
    mPending.requests.clear();
    mEntries.clear();
}

void FileMapper::setDefaultReadDriver(u32 driver)
{
    sDefaultReadDriver.store(driver);
    QV_LOG_DEBUG_INFO("Default file read driver set to: %s", driverName(driver));
}

void FileMapper::setDefaultWriteDriver(u32 driver)
{
    sDefaultWriteDriver.store(driver);
    QV_LOG_DEBUG_INFO("Default file write driver set to: %s", driverName(driver));
}

u32 FileMapper::defaultReadDriver() { return sDefaultReadDriver.load(); }
u32 FileMapper::defaultWriteDriver() { return sDefaultWriteDriver.load(); }

// Looks for the object, not the path: entries whose paths share a hash sit under the same key.
FileMapper::Entries::iterator FileMapper::find(u64 key, const SharedFile* file)
{
    auto range = mEntries.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.file.get() == file)
            return it;
    }
    return mEntries.end();
}

// On success the entry is first in the open list with one more use, which the caller must give
// back. On failure the use count is untouched and there is nothing to return.
FileMapper::AcquireResult FileMapper::acquireFile(u64 streamId, const std::string& path, u64 key,
                                                  u64 expectedSize, u64 fileIndex)
{
    // Consecutive blocks of one file: the most recent entry, without a hash lookup. The path and
    // size are compared so that this path serves exactly what the lookup below would.
    if (!mOpenList.empty()) {
        Entry& front = mOpenList.front();
        // The front entry is already linked and in first place, so just the use count and owner
        // need updating. A differing size falls through to the lookup, which reports it.
        if (front.key == key && front.file->expectedSize() == expectedSize &&
            front.file->path() == path) {
            ++front.useCount;
            addOwner(front, streamId, fileIndex);
            return {StreamStatus(), front.file};
        }
    }

    auto range = mEntries.equal_range(key);
    Entry* found = nullptr;
    const Entry* other = nullptr;
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.file->path() == path)
            found = &it->second;
        else
            other = &it->second;
    }
    if (found) {
        // Refused even when the file on disk has the new size: the shared object checks its ranges
        // against the size it was created with.
        if (found->file->expectedSize() != expectedSize)
            return {StreamStatus(StreamError_FileChanged, "File size changed"), nullptr};
        // An entry outside the list is still here because it is in use or awaits a flush. It needs
        // a place again, and makeRoom cannot evict it as it is not linked.
        if (found->cached)
            mOpenList.erase(mOpenList.iterator_to(*found));
        else
            makeRoom();
        mOpenList.push_front(*found);
        found->cached = true;
        ++found->useCount;
        addOwner(*found, streamId, fileIndex);
        return {StreamStatus(), found->file};
    }

    // Logged before makeRoom, which may erase the very entry that other points to.
    if (other) {
        ++mHashCollisions;
        QV_LOG_ERROR("File mapper hash collision between %s and %s.", path.c_str(),
                     other->file->path().c_str());
    }
    makeRoom();
    const u32 driver = mReadOnly ? defaultReadDriver() : defaultWriteDriver();
    // Elements of an unordered_multimap keep their address when it rehashes, so the open list may
    // link to them directly.
    Entry& entry = mEntries.emplace(key, Entry())->second;
    entry.key = key;
    entry.file = SharedFilePtr(new SharedFile(mReadOnly, driver, path, expectedSize));
    mOpenList.push_front(entry);
    entry.cached = true;
    ++entry.useCount;
    addOwner(entry, streamId, fileIndex);
    return {StreamStatus(), entry.file};
}

void FileMapper::addOwner(Entry& entry, u64 streamId, u64 fileIndex)
{
    // The first file index stays when the stream acquires the file again.
    const bool added = entry.owners.try_emplace(streamId, fileIndex).second;
    if (mReadOnly)
        return;
    // Acquiring again ends the released state, so this stream counts as a real user once more.
    if (!mReleasedStreams.empty())
        mReleasedStreams.erase(streamId);
    // The check for sharing runs just when a stream becomes a new owner beside others, so repeated
    // blocks of one file do not count again.
    if (!added || entry.owners.size() < 2)
        return;
    for (const auto& [other, index] : entry.owners) {
        if (other == streamId || mReleasedStreams.count(other) != 0)
            continue;
        ++mSharedOpens;
        QV_LOG_WARNING("File %s opened simultaneously by more than one transfer.",
                       entry.file->path().c_str());
        return;
    }
}

void FileMapper::makeRoom()
{
    // One eviction is enough, as an acquisition adds at most one entry to the list. The oldest
    // entry goes even while in use: it is then unlinked but kept until its last return.
    if (!mOpenList.empty() && mOpenList.size() >= mMaxOpenFiles)
        closeEntry(&mOpenList.back(), true);
}

void FileMapper::closeEntry(Entry* it, bool flushWanted)
{
    // Precondition: the entry is in the open list. It may be destroyed by this call, so callers
    // must not touch it afterwards.
    QV_CHECK(it->cached);
    it->cached = false;
    bool drop;
    if (mReadOnly) {
        drop = it->useCount == 0;
    } else if (it->useCount == 0 && it->file->isFlushed()) {
        drop = true;
    } else {
        drop = false;
        if (flushWanted) {
            // The request owns a use of its own, given back by completeRequests; without it the
            // entry could be erased before its outcome is recorded.
            ++it->useCount;
            queueRequest(*it);
        }
    }
    if (it->link.is_linked())
        mOpenList.erase(mOpenList.iterator_to(*it));
    if (drop)
        erase(*it);
}

// The caller adds the use that the request holds. An entry may have several requests outstanding,
// hence a count and not a flag.
void FileMapper::queueRequest(Entry& entry)
{
    FileRequest request;
    request.file = entry.file;
    request.key = entry.key;
    request.owners = entry.owners;
    mPending.requests.push_back(std::move(request));
    ++entry.pendingRequests;
}

void FileMapper::erase(const Entry& entry)
{
    auto it = find(entry.key, entry.file.get());
    // Erasing by iterator spares other entries with the same hash; erasing by key would remove
    // them too.
    if (it != mEntries.end())
        mEntries.erase(it);
}

void FileMapper::returnFile(u64 key, const SharedFile* file)
{
    Entry* entry = nullptr;
    // The counterpart of acquireFile's shortcut: a block just read or written is usually still in
    // front.
    if (!mOpenList.empty() && mOpenList.front().key == key &&
        mOpenList.front().file.get() == file) {
        entry = &mOpenList.front();
    } else {
        auto it = find(key, file);
        if (it != mEntries.end())
            entry = &it->second;
    }
    if (!entry) {
        QV_LOG_ERROR("Internal error: return mapped file: entry missing.");
        return;
    }
    if (entry->useCount == 0)
        QV_LOG_ERROR("Internal error: return mapped file: invalid use count.");
    else
        --entry->useCount;
    // The last use of an entry that has left the list. Example: evicted while in use, its count
    // goes from 1 to 2 with the flush request, to 1 when the user returns it and to 0 when the
    // request comes back. If a write slipped in after the flush point, another flush is queued;
    // otherwise the entry is erased.
    if (entry->useCount == 0 && !entry->cached) {
        if (!mReadOnly && !entry->file->isFlushed()) {
            ++entry->useCount;
            queueRequest(*entry);
        } else {
            erase(*entry);
        }
    }
}

StreamStatus FileMapper::read(u64 streamId, const std::string& path, u64 key, u64 expectedSize,
                              u64 fileIndex, u64 offset, u64 length, u8* destination)
{
    // Checked before acquiring, so a bad range neither creates an entry nor evicts one.
    if (!inRange(offset, length, expectedSize))
        return StreamStatus(StreamError_OffsetOutOfRange);
    AcquireResult acquired = acquireFile(streamId, path, key, expectedSize, fileIndex);
    if (!acquired.file)
        return acquired.status;
    StreamStatus status = acquired.file->read(offset, length, destination);
    // Returned whether or not the read succeeded. The reference in acquired keeps the file alive
    // should this erase the entry.
    returnFile(key, acquired.file.get());
    return status;
}

u64 FileMapper::queueFlushes(u64 streamId)
{
    if (mReadOnly)
        return 0;
    bool queued = false;
    for (auto& [key, entry] : mEntries) {
        // A file with a request already outstanding is queued again if unflushed, because that
        // request may cover fewer writes.
        if (entry.owners.count(streamId) && !entry.file->isFlushed()) {
            ++entry.useCount;
            queueRequest(entry);
            queued = true;
        }
    }
    // The counter starts at 1, so the first ticket is 2. Batches carry the counter's value when
    // taken: an eviction batch taken earlier has number 1 and does not satisfy ticket 2, while the
    // batch holding these requests has at least 2.
    return queued ? ++mTicketCounter : 0;
}

u64 FileMapper::releaseStream(u64 streamId)
{
    // Flushes are queued before entries are closed: their extra use keeps unflushed entries alive
    // through closeEntry below, which therefore need not queue again.
    const u64 ticket = queueFlushes(streamId);
    if (!mReadOnly)
        mReleasedStreams.insert(streamId);
    for (auto it = mOpenList.begin(); it != mOpenList.end();) {
        Entry& entry = *it++;  // closing may erase it
        auto owner = entry.owners.find(streamId);
        if (owner == entry.owners.end())
            continue;
        // Taken before the erase below, which changes the size and, in a read-only mapper, removes
        // this stream.
        const bool onlyOwner = entry.owners.size() == 1;
        if (mReadOnly)
            entry.owners.erase(owner);
        if (onlyOwner)
            closeEntry(&entry, false);
    }
    return ticket;
}

FileMapper::RequestBatch FileMapper::takePendingRequests()
{
    RequestBatch batch;
    // Taking does not advance the counter, so batches taken between two tickets share a number.
    batch.sequence = mTicketCounter;
    batch.requests = std::move(mPending.requests);
    // A moved-from vector is merely valid, not guaranteed empty.
    mPending.requests.clear();
    return batch;
}

// Expects the status of each request to be set already, since a request left at its default status
// would count as flushed.
void FileMapper::completeRequests(RequestBatch batch)
{
    if (mReadOnly)
        return;
    for (FileRequest& request : batch.requests) {
        auto it = find(request.key, request.file.get());
        if (it != mEntries.end()) {
            Entry& entry = it->second;
            if (entry.pendingRequests > 0)
                --entry.pendingRequests;
            if (!request.status.ok()) {
                // All ones is at least as large as a ticket, so waiting streams stop waiting and
                // learn of the failure through streamError.
                entry.completedSequence = FAILED_SEQUENCE;
                // These are the owners at this moment, not the copy in the request: streams
                // forgotten meanwhile get no record, ones that joined since do.
                for (const auto& [stream, fileIndex] : entry.owners) {
                    auto key = mStreamErrorKeys.find(stream);
                    // try_emplace keeps an earlier failure under the same key.
                    if (key != mStreamErrorKeys.end())
                        mWriteErrors.try_emplace(key->second, request.status);
                }
            } else if (batch.sequence > entry.completedSequence) {
                entry.completedSequence = batch.sequence;
            }
        }
        // Comes last, because it may erase the entry or queue a follow-up flush for it.
        returnFile(request.key, request.file.get());
    }
}

bool FileMapper::streamFlushed(u64 streamId, u64 ticket) const
{
    if (mReadOnly || ticket == 0)
        return true;
    // Entries no longer in the map hold nothing up: a writable mapper drops an entry only once its
    // file is marked flushed.
    for (const auto& [key, entry] : mEntries) {
        if (!entry.owners.count(streamId) || entry.completedSequence >= ticket)
            continue;
        // Flushed by a request of an earlier batch (another stream's ticket, or an eviction)
        // and nothing written since: queueFlushes had no reason to queue it again.
        if (entry.pendingRequests == 0 && entry.file->isFlushed())
            continue;
        return false;
    }
    return true;
}

bool FileMapper::streamHasRequestsInFlight(u64 streamId) const
{
    for (const auto& [key, entry] : mEntries) {
        if (entry.pendingRequests == 0 || !entry.owners.count(streamId))
            continue;
        // Requests still in mPending have not been taken: they are not under way yet.
        u32 queued = 0;
        for (const FileRequest& request : mPending.requests)
            queued += request.key == entry.key && request.file == entry.file ? 1 : 0;
        // pendingRequests counts queued and taken requests alike. With 2 pending and 1 still
        // queued, one is being processed.
        if (entry.pendingRequests > queued)
            return true;
    }
    return false;
}

void FileMapper::registerStream(u64 streamId, const ErrorKey& key)
{
    if (mReadOnly)
        return;
    // A stream without a key is skipped by completeRequests, so register it before its flushes can
    // fail.
    mStreamErrorKeys.try_emplace(streamId, key);
}

void FileMapper::forgetStream(u64 streamId)
{
    if (mReadOnly)
        return;
    mStreamErrorKeys.erase(streamId);
    mReleasedStreams.erase(streamId);
    // Ask for the stream's error before this: afterwards it has no key and streamError reports
    // success.
    for (auto& [key, entry] : mEntries)
        entry.owners.erase(streamId);
}

StreamStatus FileMapper::streamError(u64 streamId) const
{
    StreamStatus status;
    getStreamError(streamId, &status);
    return status;
}

void FileMapper::getStreamError(u64 streamId, StreamStatus* out) const
{
    *out = StreamStatus();
    if (mReadOnly)
        return;
    auto key = mStreamErrorKeys.find(streamId);
    if (key == mStreamErrorKeys.end())
        return;
    // Two steps, stream to key and key to status, so streams registered under equal keys see the
    // same failure.
    auto error = mWriteErrors.find(key->second);
    if (error != mWriteErrors.end())
        *out = error->second;
}

} // namespace vq

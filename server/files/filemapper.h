// The file mapper: a small cache of open files shared by the streams of one owner (the sender's
// per-transfer record reads through a read-only mapper of 16 files, the receiver's file writer
// writes through a writable mapper of 64), and the shared file each entry opens.
//
// A file is opened once, lazily, through one of two drivers: a memory-mapped view of the whole
// file (copies to and from the view; a fault in it, the file shrunk underneath, becomes status
// 8 instead of a crash) or positioned reads and writes. A read-only file of up to
// SMALL_READ_SIZE bytes always takes positioned reads. Idle files stay open in a list of
// recently acquired files up to the limit. In a writable mapper files that were written are
// flushed through numbered requests that the owner takes, processes on other threads and hands
// back; a stream waits for all of its files with one ticket, and the first failed flush of a
// file is recorded under the error key of each stream that owns it.
//
// Entries are keyed by the manifest's 64-bit path hash and the path itself: two paths with one
// hash get two entries and two files.
//
// The block path (acquiring the most recently acquired file, one read or write, the return)
// allocates nothing; opens, owner records and requests do.
//
// Threads: a FileMapper has no lock. Its owner calls all of its operations from one thread at a
// time. A SharedFile may be used from several threads at once: the open and every write hold
// its lock, flushes and mem_map reads take none; raw reads of a read-only file use its read-
// ahead buffer and so belong to one thread (the read-only mapper's owner).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive_ptr.hpp>

#include "arch/file.h"
#include "arch/netaddress.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/framework/streamstatus.h"
#include "server/net/id.h"

namespace vq {

enum FileDriver : u32 {
    FileDriver_MemMap = 0,  // memory-mapped views
    FileDriver_Raw = 1,     // plain reads and writes
};

// "mem_map" or "raw", compared exactly; any other text gives false and leaves *out alone.
[[nodiscard]] bool parseFileDriver(const std::string& name, u32* out);

// One open file, shared by reference: the mapper's entry, queued flush requests and callers in
// the middle of an operation each hold one; the last release closes the file.
class SharedFile {
public:
    // Raw reads of a read-only file go through a buffer of this size, refilled at offsets
    // aligned to READ_ALIGNMENT.
    static constexpr u64 READ_BUFFER_SIZE = 65536;
    static constexpr u64 READ_ALIGNMENT = 16384;
    // A read-only file up to this size takes the raw driver whatever driver it was given.
    static constexpr u64 SMALL_READ_SIZE = READ_BUFFER_SIZE;

    // Nothing is opened here; `expectedSize` is the size the file must have when it is.
    SharedFile(bool readOnly, u32 driver, std::string path, u64 expectedSize);
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    // The first read or write opens the file; a failed open is remembered and answered by every
    // later read, write and flush. A range past expectedSize is status 1.
    [[nodiscard]] StreamStatus read(u64 offset, u64 length, u8* destination);
    // Refused with status 5 on a read-only file. `length` stays below 4 GiB.
    [[nodiscard]] StreamStatus write(u64 offset, u64 length, const u8* source);
    // Puts what was written so far on disk (msync of the view, fdatasync of the raw file) and
    // marks the file flushed as of the last write that began before the flush. The mark is set
    // also when the flush failed (the failure is the caller's to record).
    [[nodiscard]] StreamStatus flush();

    // The same flush in three steps, for a caller that syncs many files with one call: the
    // point the flush covers (take it before the sync), then the sync, then completeFlush with
    // its outcome. Only a file with canShareSync() may be synced by its file system; others
    // take flush().
    bool canShareSync() const;
    u64 device() const { return mDevice; }
    int descriptor() const { return mFile.fd(); }
    [[nodiscard]] u64 flushPoint();
    [[nodiscard]] StreamStatus completeFlush(u64 covered, StreamStatus synced);

    // No write since the last flush began.
    bool isFlushed() const {
        return mFlushedGeneration.load(std::memory_order_acquire) ==
               mWriteGeneration.load(std::memory_order_acquire);
    }
    bool readOnly() const { return mReadOnly; }
    // The driver in use; mem_map turns into raw at the open when the file cannot be mapped.
    u32 driver() const { return mDriver; }
    const std::string& path() const { return mPath; }
    u64 expectedSize() const { return mExpectedSize; }

    // Test seam: runs inside every flush after the data was synced and before the flushed mark
    // is set, so a test can place a write exactly there. Null (the default) runs nothing.
    using FlushHook = void (*)(SharedFile* file, void* context);
    static void setFlushHook(FlushHook hook, void* context);
    // Test seam: runs after the flush hook with the flush's outcome so far; false turns it
    // into the I/O error a failing sync reports. Null (the default) keeps the outcome.
    using FlushResultHook = bool (*)(SharedFile* file, void* context);
    static void setFlushResultHook(FlushResultHook hook, void* context);

    friend void intrusive_ptr_add_ref(SharedFile* file) {
        file->mRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(SharedFile* file) {
        if (file->mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete file;
    }

private:
    // True when the file is open and usable; otherwise mOpenStatus says why.
    bool ensureOpen();
    StreamStatus openFile();
    StreamStatus readRaw(u64 offset, u64 length, u8* destination);
    void markFlushed(u64 generation);

    std::atomic<u32> mRefCount{0};
    const bool mReadOnly;
    u32 mDriver;
    const std::string mPath;
    const u64 mExpectedSize;
    w4::File mFile;
    u64 mDevice = 0;          // the file system's, once open
    w4::MappedFile mMapping;  // over mFile's descriptor, borrowed
    i64 mBufferOffset = -1;
    std::unique_ptr<u8[]> mBuffer;
    std::atomic<bool> mOpened{false};
    StreamStatus mOpenStatus;  // written once, before mOpened is set
    w4::Mutex mLock;
    // Writes bump mWriteGeneration under mLock; a flush takes the value under mLock before it
    // syncs and raises mFlushedGeneration to it afterwards. A write that slips in while a flush
    // runs therefore leaves the file unflushed, whatever order the threads run in.
    std::atomic<u64> mWriteGeneration{1};
    std::atomic<u64> mFlushedGeneration{0};
};

using SharedFilePtr = boost::intrusive_ptr<SharedFile>;

class FileMapper {
public:
    // Where a stream's write errors are recorded: the receiving transfer's source (the sender's
    // address and its session id). Keys are equal when both are; all invalid addresses count as
    // one address here, so that every key equals itself.
    struct ErrorKey {
        NetAddress address;
        u16 sessionId = 0;

        ErrorKey() = default;
        ErrorKey(const NetAddress& a, u16 session) : address(a), sessionId(session) {}
        explicit ErrorKey(const PacketSource& source)
            : address(source.address), sessionId(source.sessionId) {}
        bool operator==(const ErrorKey& other) const {
            return sessionId == other.sessionId &&
                   (address.isValid() ? address == other.address : !other.address.isValid());
        }
    };
    struct ErrorKeyHash {
        size_t operator()(const ErrorKey& key) const noexcept {
            const u64 bits = key.address.isValid() ? key.address.rawBits() : 0;
            return std::hash<u64>()(bits ^ (u64(key.sessionId) << 48));
        }
    };

    using Owners = std::unordered_map<u64, u64>;  // stream id -> file index

    struct Entry {
        boost::intrusive::list_member_hook<> link;  // in the open list while cached
        u64 key = 0;
        SharedFilePtr file;
        Owners owners;
        u32 useCount = 0;         // operations and queued requests in progress
        bool cached = false;      // in the open list
        // The highest request-batch sequence completed for this file; all ones after a failed
        // flush or write.
        u64 completedSequence = 0;
        u32 pendingRequests = 0;  // queued and not yet handed back
    };

    struct FileRequest {
        SharedFilePtr file;
        u64 key = 0;
        Owners owners;        // the entry's owners when the request was queued
        StreamStatus status;  // set by whoever processes the request
    };
    struct RequestBatch {
        u64 sequence = 0;
        std::vector<FileRequest> requests;
    };

    struct AcquireResult {
        StreamStatus status;
        SharedFilePtr file;  // null on failure
    };

    static constexpr u64 FAILED_SEQUENCE = ~u64(0);

    FileMapper(bool writable, u32 maxOpenFiles);
    // Drops pending requests and entries without flushing.
    ~FileMapper();
    FileMapper(const FileMapper&) = delete;
    FileMapper& operator=(const FileMapper&) = delete;

    // The drivers of files created from now on, process-wide: read-only mappers use the read
    // driver (mem_map at first), writable mappers the write driver (raw at first).
    static void setDefaultReadDriver(u32 driver);
    static void setDefaultWriteDriver(u32 driver);
    static u32 defaultReadDriver();
    static u32 defaultWriteDriver();

    // The file of (key, path) for the stream, opened on its first use; status 7 "File size
    // changed" when the entry was made for another size. Give it back with returnFile.
    [[nodiscard]] AcquireResult acquireFile(u64 streamId, const std::string& path, u64 key,
                                            u64 expectedSize, u64 fileIndex);
    void returnFile(u64 key, const SharedFile* file);
    // Acquire, read, return.
    [[nodiscard]] StreamStatus read(u64 streamId, const std::string& path, u64 key,
                                    u64 expectedSize, u64 fileIndex, u64 offset, u64 length,
                                    u8* destination);

    // Queues a flush of every file of the stream that is not flushed; the ticket to wait for,
    // or 0 when nothing had to be queued (always 0 in a read-only mapper).
    [[nodiscard]] u64 queueFlushes(u64 streamId);
    // queueFlushes, then closes the entries that only this stream used.
    [[nodiscard]] u64 releaseStream(u64 streamId);
    // The queued requests, numbered with the current ticket; the mapper's queue is left empty.
    [[nodiscard]] RequestBatch takePendingRequests();
    // Hands a processed batch back: records failures, then returns each request's file.
    void completeRequests(RequestBatch batch);
    // Every file of the stream is flushed as of the ticket (always true for ticket 0 and in a
    // read-only mapper).
    [[nodiscard]] bool streamFlushed(u64 streamId, u64 ticket) const;
    // A file of the stream has a request taken and not handed back yet: its outcome is open.
    [[nodiscard]] bool streamHasRequestsInFlight(u64 streamId) const;

    // Writable mappers only: the key under which the stream's failures are recorded (an
    // existing record stays), and dropping the stream (its recorded errors stay with the key).
    void registerStream(u64 streamId, const ErrorKey& key);
    void forgetStream(u64 streamId);
    // The first failure recorded under the stream's key; status 0 when none.
    [[nodiscard]] StreamStatus streamError(u64 streamId) const;
    void getStreamError(u64 streamId, StreamStatus* out) const;

    bool writable() const { return !mReadOnly; }
    u32 maxOpenFiles() const { return mMaxOpenFiles; }
    // What the tests look at: entries held, entries in the open list, requests queued and not
    // taken, paths that met another path's hash.
    size_t entryCount() const { return mEntries.size(); }
    size_t openCount() const { return mOpenList.size(); }
    size_t pendingRequestCount() const { return mPending.requests.size(); }
    u64 hashCollisions() const { return mHashCollisions; }
    // Writable mappers: files acquired by a stream while another stream that had not released
    // them held them (each is warned about).
    u64 sharedOpens() const { return mSharedOpens; }

private:
    using Entries = std::unordered_multimap<u64, Entry>;
    using OpenList = boost::intrusive::list<
        Entry, boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>,
                                             &Entry::link>,
        boost::intrusive::constant_time_size<true>>;

    Entries::iterator find(u64 key, const SharedFile* file);
    void addOwner(Entry& entry, u64 streamId, u64 fileIndex);
    void makeRoom();
    void closeEntry(Entry* it, bool flushWanted);
    void queueRequest(Entry& entry);
    void erase(const Entry& entry);

    const bool mReadOnly;
    const u32 mMaxOpenFiles;
    std::unordered_map<u64, ErrorKey> mStreamErrorKeys;
    std::unordered_map<ErrorKey, StreamStatus, ErrorKeyHash> mWriteErrors;
    Entries mEntries;
    OpenList mOpenList;  // most recently acquired first
    RequestBatch mPending;
    u64 mTicketCounter = 1;
    u64 mHashCollisions = 0;
    u64 mSharedOpens = 0;
    // Writable mappers: streams released and not acquiring since. They stay owners of their
    // files until the flushes queued for them end, but a stream taking those files over (a
    // resumed session after the one it pre-empted) does not share them.
    std::unordered_set<u64> mReleasedStreams;
};

} // namespace vq

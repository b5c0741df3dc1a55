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
#include <string>
#include <vector>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/files/datastream.h"
#include "server/files/filemapper.h"
#include "server/files/streamstatus.h"
#include "server/manifests/manifest.h"
#include "server/users/user.h"

namespace vq {

class S3Manager;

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

protected:
    // Under mLock: ORs the mark into the file's word and keeps the first status of the file.
    void markFailedLocked(u64 index, u32 mark, const StreamStatus& status, FailedFileTable* table);
    // Under mLock: any failure bit in the file's word.
    bool hasFailureLocked(u64 index) const;

    S3Manager* const mS3Manager;
    Manifest* mManifest = nullptr;
    User::Ptr mUser;
    const u64 mStreamId;
    mutable w4::Mutex mLock;
    std::vector<u32> mFileFlags;  // guarded by mLock
};

// The sending stream of one sender transfer: reads blocks through the transfer's read-only
// mapper. Owned by the sender transfer; the mapper outlives it.
class SenderFileManager : public FileManager {
public:
    // Bit of the sender transfer's flags: skip files that cannot be read.
    static constexpr u32 TransferFlag_SkipFailedFiles = 0x2;

    SenderFileManager(S3Manager* s3, FileMapper* mapper, u32 transferFlags);
    // Releases the stream's files.
    ~SenderFileManager() override;

    // Impersonates the manifest's user for local reads and stays so afterwards.
    [[nodiscard]] StreamStatus readBlock(u32 block, u8* destination, u32* length,
                                         bool isResend) override;
    // Always code 5: the sending stream is read-only.
    [[nodiscard]] StreamStatus writeBlock(u32 block, const u8* source) override;
    // Called before the sender reads from `block`: cloud sets prefetch their chunks.
    void prefetch(u64 block);
    // Gives the stream's files back to the mapper; any number of times.
    void releaseFiles();

    bool skipFailedFiles() const { return mSkipFailedFiles; }
    bool isFileFailed(u64 index) const;
    FailedFileTable failedFiles() const;

private:
    FileMapper* const mMapper;
    const bool mSkipFailedFiles;
    FailedFileTable mFailedFiles;  // guarded by mLock
};

} // namespace vq

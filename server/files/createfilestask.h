// vq::CreateFilesTask: prepares the destination of one received set on its own thread, "create
// files", before and while the set's data arrives, and puts part files in place once the data is
// complete.
//
// A run, in order:
//   1. the AUDIT record of the received manifest and the trigger "recv.transferStarted"
//      (not for a completion manifest)
//   2. impersonates the manifest's user (code 6 when that fails)
//   3. registers the set's part files with the lifetime manager (part files and a clean-up
//      token only)
//   4. creates and preallocates every file, then every empty file, then every empty directory,
//      in entry order; progress() grows by one per entry, so the owner may write the blocks of
//      file i as soon as progress() > i
//   5. with part files, waits for releaseFinalization() and moves each part file over its
//      destination, one progress unit per file
//   6. waits for the release again and posts "recv.transferComplete" and
//      "recv.transferComplete.json" when this set completes the transfer (one unit)
// The total is entryCount() + finalizeCount() + (1 when triggers run). A failed run writes its
// result, then sets progress() to all ones; it leaves what it created in place and posts no
// completion trigger. S3 entries are counted, never touched: the cloud upload writes them.
//
// Trigger arguments and standard input (UTF-8):
//   "recv.transferStarted"        transfer id, user name; JSON {"inputFiles", "outputFiles",
//                                 "userData", "resumed"}
//   "recv.transferComplete"       transfer id, user name, token identifier; one line per entry:
//                                 "<input>"<TAB>"<resolved>"<LF>
//   "recv.transferComplete.json"  the same arguments; JSON {"inputFiles", "outputFiles",
//                                 "userData"}
// The token identifier is w4::tokenIdentifier of a token user's token (empty for other users):
// scripts and process listings never see the token. In the line form a path's '"', '\' and
// control bytes are escaped ("\"", "\\", "\xHH"), so that a name cannot end its field or forge
// a line; the JSON form carries names exactly.
//
// Overwrite modes ("ow") when the destination exists: 0 never (code 8), 1 reuse a file of the
// same size or of size 0 (another size: code 7; refused with part files), 2 move the existing
// file to "<destination>.qorbak_<transfer id>" first (an older backup is replaced), 3 replace.
// With part files the mode applies when the part file is moved, else when the file is created.
//
// Preallocation reserves the whole file with fallocate (posix_fallocate where the file system
// has none) and sets its size, so the writers write at offsets without growing the file; a file
// of a page or less only gets its size. No byte is written and nothing is synced per file.
//
// Logging: a line per created file only with logFileCreates() (the server's log-file-creates).
//
// Threads: the owner's threads call start, pause, resume, stop, releaseFinalization, join and
// read progress() and result() while the run goes on; everything else runs on the "create
// files" thread. The task never holds its own locks while it calls its owner, the lifetime
// manager or the trigger manager. It does not own the lock table, the lifetime manager, the
// manifest or the owner; all of them must outlive the run (join() ends it).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/file.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/framework/streamstatus.h"
#include "server/manifests/manifest.h"
#include "server/receiver/pathlocks.h"
#include "server/users/user.h"

namespace vq {

// What the task needs of the receiver file manager that owns it: the skip-failed-files
// setting, the per-entry flag words and the failed-file map. Entry indexes are in entry order
// (files, empty files, empty directories). Called on the "create files" thread; the owner
// takes its own lock inside each call.
class CreateFilesTaskOwner {
public:
    virtual ~CreateFilesTaskOwner() = default;
    // The manifest's ManifestFlags_SkipFailedFiles as the owner took it.
    virtual bool skipFailedFiles() const = 0;
    // The flag word of an entry; 0 past the owner's list.
    virtual u32 fileFlags(u64 index) = 0;
    // ORs `mark` into the entry's flag word and records `status` for it in the failed-file map
    // unless a record exists already.
    virtual void markFileFailed(u64 index, u32 mark, const StreamStatus& status) = 0;
};

// The part-file lists of the receiver's lifetime manager, which removes the part files of
// transfers that never complete. Both calls queue their work and return at once.
class PartFileLists {
public:
    virtual ~PartFileLists() = default;
    // Records `paths` (UTF-8 part-file paths) under `listId`, merged with an earlier list of
    // that id; the task passes the manifest's clean-up token as the id.
    virtual void saveFileListAsync(const std::string& listId, const User::Ptr& user,
                                   const std::string& transferId,
                                   std::vector<std::string> paths) = 0;
    // The part files of the list are final: forget the list.
    virtual void removeFileListAsync(const std::string& listId) = 0;
};

// The steps that put a batch of finished part files in place durably: the data of the batch's
// files is synced (once per file system) before any of them is renamed, and each destination
// directory once after the batch's renames, not once per file. The default does them to the
// file system; a test may put a recorder in between.
class FinalizeSteps {
public:
    virtual ~FinalizeSteps() = default;
    // Everything written so far to the file system holding `path` is on disk.
    [[nodiscard]] virtual bool syncFileSystem(const std::string& path, std::string* errorText);
    // CreateFilesTask::movePartFile, leaving the part-file directory to the batch; `mover`
    // holds the batch's directories open.
    [[nodiscard]] virtual StreamStatus movePartFile(const Manifest::FileEntry& entry,
                                                    const Manifest& manifest,
                                                    w4::DirectoryMover* mover);
    // The renames and removals in the directory are on disk.
    [[nodiscard]] virtual bool syncDirectory(const std::string& path);

    static FinalizeSteps& system();
};

class CreateFilesTask {
public:
    enum State : u32 {
        State_Running = 0,
        State_Paused = 1,
        State_Stopped = 2,
    };

    // Marks the task sets in its owner's flag words for a failure it skipped.
    static constexpr u32 FileMark_IoError = 0x40;   // code 8
    static constexpr u32 FileMark_Changed = 0x80;   // code 7
    static constexpr u64 ALL_ONES = ~u64(0);
    static constexpr const char* BACKUP_MARKER = ".qorbak_";
    // Part files moved between two syncs; their progress units are published once the batch
    // is durable.
    static constexpr u64 MOVE_BATCH = 4096;

    // Either pointer may be null: no locking of shared files, no part-file registration. The
    // trigger manager singleton must exist (fatal check); whether it runs now decides whether
    // this task posts triggers.
    CreateFilesTask(FileLockTable* lockTable, PartFileLists* partFileLists);
    // Stops and joins a run that was not joined.
    ~CreateFilesTask();
    CreateFilesTask(const CreateFilesTask&) = delete;
    CreateFilesTask& operator=(const CreateFilesTask&) = delete;

    // Starts the run once (a second start is a fatal check). False without a manifest or when
    // the thread cannot be made: the task then holds no manifest and no owner. `owner` may be
    // null (nothing skipped).
    [[nodiscard]] bool start(const Manifest* manifest, CreateFilesTaskOwner* owner);
    // A run that is paused blocks at its next pause point: before each entry and inside the
    // waits for the release. Pausing a paused task keeps it paused; resume lets it go on.
    void pause();
    void resume();
    // Marks the run stopped and wakes it, also from a pause; the run ends with code 2 at its
    // next pause point. The owner then joins.
    void stop();
    // The receiver's data is complete: parts up to `lastIndex` may be finalised. The receiver
    // passes finalizeCount() + (1 with triggers) - 1, and does not call it when that sum is 0.
    void releaseFinalization(u64 lastIndex);
    // Resumes and waits for the run's end, then forgets the manifest and the owner. Nothing
    // happens for a task that was never started or was joined already.
    void join();

    // Before start: the steps finalisation goes through (null: FinalizeSteps::system()). Not
    // owned; must outlive the run.
    void setFinalizeSteps(FinalizeSteps* steps) { mSteps = steps ? steps : &FinalizeSteps::system(); }

    bool isStarted() const { return mCreateFilesTask.isValid(); }
    bool triggersEnabled() const { return mTriggersEnabled != 0; }
    u32 state() const { return mState.load(std::memory_order_acquire); }
    // Work units done; all ones once the run has failed (result() is then complete).
    u64 progress() const { return mProgress.load(std::memory_order_acquire); }
    StreamStatus result() const;
    // The owner's wake-up, called from the run's thread (before start; never while the run
    // holds a lock of its own). It fires once when progress() passes the index asked for by
    // wakeWhenPast, and once when the run ends, so the owner need not poll for either.
    void setWake(std::function<void()> wake) { mWake = std::move(wake); }
    // Asks for one wake-up when progress() passes `index`. The caller reads progress() again
    // after asking: a unit added in between is seen either there or by the wake.
    void wakeWhenPast(u64 index) { mWakePast.store(index, std::memory_order_seq_cst); }

    // Counts over the started manifest (a fatal check without one).
    u64 fileCount() const;
    u64 entryCount() const;
    // Part files to finalise: the files with part files, unless this is a data set of a
    // transfer that ends with a completion manifest.
    u64 finalizeCount() const;
    // The run's total of work units.
    u64 totalCount() const { return entryCount() + finalizeCount() + (triggersEnabled() ? 1 : 0); }

    // ---- single-file operations (the run's thread, impersonating; public for tests) ----

    // Creates one file of `size` bytes, preallocated: with part files the part file at `path`
    // (an existing part file of that size is resumed, one of size 0 preallocated), else the
    // destination itself under `overwriteMode`. `transferId` names the backup of mode 2.
    [[nodiscard]] static StreamStatus createFile(const boost::filesystem::path& path, u64 size,
                                                 bool partFiles, u32 overwriteMode,
                                                 const std::string& transferId);
    // Puts one finished part file in place under the manifest's flags, overwrite mode, time
    // resolution and transfer id. S3 entries: nothing, code 0. In mode 3 the part-file directory
    // goes once empty; finalisation asks for that once per directory and batch instead.
    [[nodiscard]] static StreamStatus movePartFile(const Manifest::FileEntry& entry,
                                                   const Manifest& manifest,
                                                   bool removeEmptyPartDirectory = true,
                                                   w4::DirectoryMover* mover = nullptr);
    // Removes a part-file directory that is empty; anything else stays.
    static void removePartDirectory(const std::string& directory);
    // "<path>.qorbak_<transfer id>".
    static std::string backupPath(const boost::filesystem::path& path,
                                  const std::string& transferId);

private:
    int run(const std::string& logContext);
    u32 waitWhilePaused();
    [[nodiscard]] StreamStatus createFiles();
    [[nodiscard]] StreamStatus createEmptyFiles();
    [[nodiscard]] StreamStatus createEmptyDirectories();
    [[nodiscard]] StreamStatus finalizeFiles();
    // Files first..last (inclusive) of one release, in batches of MOVE_BATCH.
    [[nodiscard]] StreamStatus finalizeBatch(u64 first, u64 last);
    void registerPartFiles();
    void postTransferStartedTrigger();
    [[nodiscard]] StreamStatus postTransferCompleteTrigger();
    bool completesTransfer() const;
    // Waits while the release index equals *lastSeen (or, for the trigger, is below `least`);
    // false when the run was stopped meanwhile.
    [[nodiscard]] bool waitForRelease(u64 lastSeen, u64 least, u64* index);
    // A failure the owner skips: marks and records it, clears *status and answers true.
    bool skipFailure(u64 index, StreamStatus* status, bool allowChanged);
    void addProgress() {
        const u64 done = mProgress.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (done > mWakePast.load(std::memory_order_seq_cst))
            wakeOwner();
    }
    void wakeOwner() {
        mWakePast.store(ALL_ONES, std::memory_order_relaxed);
        if (mWake)
            mWake();
    }
    void setResult(const StreamStatus& status);

    FileLockTable* const mLockTable;
    PartFileLists* const mPartFileLists;
    const Manifest* mManifest = nullptr;
    CreateFilesTaskOwner* mOwner = nullptr;
    FinalizeSteps* mSteps = &FinalizeSteps::system();
    w4::Thread mCreateFilesTask;
    std::atomic<u32> mState{State_Running};
    w4::ConditionVariable mPauseCondition;
    w4::Mutex mPauseLock;
    u8 mPauseRequest = 0;
    std::atomic<u64> mProgress{0};
    std::atomic<u64> mWakePast{ALL_ONES};
    std::function<void()> mWake;
    mutable w4::Mutex mResultLock;
    StreamStatus mResult;
    u64 mReleaseIndex = ALL_ONES;
    w4::ConditionVariable mReleaseCondition;
    w4::Mutex mReleaseLock;
    u8 mTriggersEnabled = 0;
};

// Files up to this size fit in one page and one block of the file systems we write to: they
// get their size set and nothing reserved.
constexpr u64 PREALLOCATE_THRESHOLD = 4096;

// Reserves `size` bytes for an open file and sets its size; size 0 does nothing, a size up to
// PREALLOCATE_THRESHOLD only sets the size. False with the system's text in *errorText (may be
// null) on failure.
[[nodiscard]] bool preallocateFile(w4::File& file, u64 size, std::string* errorText);

// A move that failed counts as done when the part file is gone (ENOENT) and the destination is
// a regular file of the entry's size: an earlier attempt moved it.
[[nodiscard]] bool partFileAlreadyMoved(const boost::filesystem::path& part,
                                        const boost::filesystem::path& destination, u64 size);

} // namespace vq

/*
 * Carries out one received manifest on a thread of its own: it creates files, empty files and
 * directories, moves part files to their destinations as the owner releases them, and posts
 * triggers. start() launches run(), which takes these stages in order and ends at the first
 * failure that skipFailure does not absorb. Other threads steer it through mState and the pause
 * and release conditions, and follow mProgress, which counts entries, then finalized files, then
 * the trigger step. A failed run stores its result before setting mProgress to ALL_ONES. The
 * manifest is held by pointer, so it must stay alive until join() returns.
 */
#include "server/files/createfilestask.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "arch/audit.h"
#include "arch/errortext.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/events/triggermanager.h"
#include "server/files/filecreatelog.h"
#include "server/users/sandbox.h"

namespace fs = boost::filesystem;

namespace vq {

namespace {

// waitForRelease checks the state with mReleaseLock dropped, so a stop or pause notified just
// before it waits again is missed. This timeout bounds the delay that costs.
constexpr u32 RELEASE_WAIT_MS = 300;

// Such entries have nothing to create or move on the local disk; the loops below only count them
// as progress.
bool isS3(const ResolvedPath& record) { return record.storageType() == PathType_S3; }

std::string systemText(int error) { return w4::systemErrorText(error); }

// The audit log's escape (control bytes, '\'), and '"' as well, so that a name stays inside its
// quoted field.
std::string escapeLineField(std::string_view text) {
    // The text is escaped piecewise between quotes, and each quote's backslash is added
    // afterwards, since auditEscape would double it. For a"b the loop appends a\" and the last
    // step appends b, giving a\"b.
    std::string out;
    size_t start = 0;
    for (size_t quote; (quote = text.find('"', start)) != std::string_view::npos; start = quote + 1)
        out += w4::auditEscape(text.substr(start, quote - start)) + "\\\"";
    out += w4::auditEscape(text.substr(start));
    return out;
}

// The entries of a manifest in entry order, as the manifest gives them and as resolved.
template <typename Fn>
void forEachEntry(const Manifest& m, Fn fn) {
    // This order is also the entry index that skipFailure reports: files first, then empty files,
    // then directories.
    for (const Manifest::FileEntry& e : m.fileList())
        fn(e);
    for (const ResolvedPath& e : m.emptyFiles())
        fn(e);
    for (const ResolvedPath& e : m.emptyDirs())
        fn(e);
}

// Writes members into an object that the caller has opened and must close. Both arrays come from
// the same walk, so element i of inputFiles and element i of outputFiles are the same entry.
void writeFileLists(w4::json::Writer& w, const Manifest& m) {
    w << "inputFiles" << w4::json::StartArray;
    forEachEntry(m, [&](const ResolvedPath& e) { w << e.input.string(); });
    w << w4::json::EndArray;
    w << "outputFiles" << w4::json::StartArray;
    forEachEntry(m, [&](const ResolvedPath& e) { w << e.resolved.string(); });
    w << w4::json::EndArray;
    w << "userData" << m.userData();
}

// run() calls this before it looks at any flag, so manifests that write nothing and completion
// manifests are recorded too. With auditing off the name lists are never built.
void auditStart(const Manifest& m) {
    if (!w4::isAuditEnabled())
        return;
    w4::AuditReceivedManifest record;
    if (m.user())
        record.user = m.user()->auditUser();
    record.totalSize = m.size();
    for (const Manifest::FileEntry& e : m.fileList())
        record.files.push_back({e.resolved.string(), e.size});
    for (const ResolvedPath& e : m.emptyFiles())
        record.emptyFiles.push_back(e.resolved.string());
    for (const ResolvedPath& e : m.emptyDirs())
        record.emptyDirectories.push_back(e.resolved.string());
    w4::auditReceiveTransferStarted(record);
}

// The directory part of a path, without copying: "." for a bare name, "/" for the root's
// entries.
std::string_view parentText(const fs::path& path) {
    // The result points into the path's own string, so the path must outlive it. "/a/b" gives
    // "/a", "/b" gives "/" and "b" gives ".".
    const std::string& text = path.native();
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string_view("/") : std::string_view(text).substr(0, slash);
}

// Unsigned, saturating: a resolution near 2^64 keeps every destination rather than wrapping
// round and letting an older part file replace a newer destination.
u64 addSaturated(u64 a, u64 b) { return a > ~u64(0) - b ? ~u64(0) : a + b; }

} // namespace

// ---- construction and control ----

CreateFilesTask::CreateFilesTask(FileLockTable* lockTable, PartFileLists* partFileLists)
    : mLockTable(lockTable), mPartFileLists(partFileLists) {
    // Read once, so that the trigger step counted at the end of a run cannot appear or vanish if
    // the trigger manager's state changes later.
    mTriggersEnabled = TriggerManager::instance().isRunning() ? 1 : 0;
}

CreateFilesTask::~CreateFilesTask() {
    // The stop has to come before the join: join() alone would wait on a run that is itself
    // waiting for a release nobody will give.
    if (mCreateFilesTask.isValid() && !mCreateFilesTask.isDetached()) {
        stop();
        join();
    }
}

bool CreateFilesTask::start(const Manifest* manifest, CreateFilesTaskOwner* owner) {
    QV_CHECK_FATAL(!mCreateFilesTask.isValid());
    if (!manifest)
        return false;
    // These pointers are set before the thread starts because run() reads them straight away; a
    // failed start takes them back.
    mManifest = manifest;
    mOwner = owner;
    // Clears the result of an earlier run before the new thread can store its own.
    setResult(StreamStatus());
    // Taken on the caller's thread and carried into the new one, so that the run logs under the
    // same context as whoever started it.
    const std::string logContext = w4::threadLogContext();
    if (!mCreateFilesTask.start([this, logContext] { return run(logContext); }, "create files")) {
        mManifest = nullptr;
        mOwner = nullptr;
        return false;
    }
    return true;
}

void CreateFilesTask::pause() {
    {
        w4::MutexLock held(mPauseLock);
        // The request goes up before the state changes. In the other order the run could see the
        // paused state without a request and loop without sleeping.
        mPauseRequest = 1;
    }
    u32 expected = State_Running;
    if (!mState.compare_exchange_strong(expected, State_Paused) && expected != State_Paused) {
        // Stopped: nothing to pause. A task already paused keeps its request, or its run would
        // find the request gone and spin in its pause loop.
        w4::MutexLock held(mPauseLock);
        mPauseRequest = 0;
    }
    // A run waiting for the release reaches its pause point now.
    w4::MutexLock held(mReleaseLock);
    mReleaseCondition.notifyAll();
}

void CreateFilesTask::resume() {
    u32 expected = State_Paused;
    // Only a paused task is resumed, so this can never bring a stopped one back to running.
    if (!mState.compare_exchange_strong(expected, State_Running))
        return;
    // The waiter tests the state while holding this lock. Taking it after the state change means
    // the waiter either has seen the new state or is already asleep and gets the notification.
    w4::MutexLock held(mPauseLock);
    if (mPauseRequest)
        mPauseCondition.notifyAll();
    mPauseRequest = 0;
}

void CreateFilesTask::stop() {
    // Straight to stopped, never through running: a run woken from its pause must not find
    // itself running and go on creating files.
    mState.store(State_Stopped, std::memory_order_release);
    {
        w4::MutexLock held(mPauseLock);
        mPauseRequest = 0;
        mPauseCondition.notifyAll();
    }
    // Also wakes a run that waits for a release, which would otherwise notice the stop only when
    // its timed wait expires.
    w4::MutexLock held(mReleaseLock);
    mReleaseCondition.notifyAll();
}

// Files 0 to lastIndex may be moved. ALL_ONES means nothing is released yet, and a value at or
// above finalizeCount() also lets the completion trigger go out.
void CreateFilesTask::releaseFinalization(u64 lastIndex) {
    w4::MutexLock held(mReleaseLock);
    mReleaseIndex = lastIndex;
    mReleaseCondition.notifyAll();
}

void CreateFilesTask::join() {
    if (!mCreateFilesTask.isValid() || mCreateFilesTask.isDetached())
        return;
    // A paused run would never finish and the join would hang. This does not stop the run: without
    // a stop() it still goes through all its remaining work.
    resume();
    (void)mCreateFilesTask.join();
    // Cleared only once the thread has ended, since the run uses both to its last step. From here
    // on the count methods fail their check until the next start.
    mManifest = nullptr;
    mOwner = nullptr;
}

// Blocks while the task is paused. Callers compare the result with State_Stopped alone: a pause
// that arrives between the loop and the final load is returned as paused, and the caller handles
// one more entry before the next call blocks.
u32 CreateFilesTask::waitWhilePaused() {
    while (mState.load(std::memory_order_acquire) == State_Paused) {
        w4::MutexLock held(mPauseLock);
        while (mPauseRequest && mState.load(std::memory_order_acquire) == State_Paused)
            mPauseCondition.wait(held);
    }
    return mState.load(std::memory_order_acquire);
}

StreamStatus CreateFilesTask::result() const {
    w4::MutexLock held(mResultLock);
    return mResult;
}

void CreateFilesTask::setResult(const StreamStatus& status) {
    w4::MutexLock held(mResultLock);
    mResult = status;
}

u64 CreateFilesTask::fileCount() const {
    QV_CHECK_FATAL(mManifest);
    return mManifest->fileList().size();
}

u64 CreateFilesTask::entryCount() const {
    QV_CHECK_FATAL(mManifest);
    return mManifest->entryCount();
}

// The number of progress steps that finalizeFiles adds. The condition mirrors the early return
// there and must change with it, or the progress count and the release awaited by the completion
// trigger no longer fit the moves made.
u64 CreateFilesTask::finalizeCount() const {
    QV_CHECK_FATAL(mManifest);
    const u32 flags = mManifest->flags();
    const bool partFiles = (mManifest->partFileWord() & 1) != 0;
    if (partFiles && (!(flags & Manifest::ManifestFlags_FullFlags) ||
                      (flags & Manifest::ManifestFlags_Completion)))
        return fileCount();
    return 0;
}

// ---- the run ----

int CreateFilesTask::run(const std::string& logContext) {
    w4::ScopedLogContext context(logContext);
    const Manifest& m = *mManifest;
    const u32 flags = m.flags();

    auditStart(m);
    postTransferStartedTrigger();

    StreamStatus status;
    bool finalize = false;
    if ((flags & Manifest::ManifestFlags_NoWrite) || !m.hasFileSystemEntries()) {
        // Nothing touches the disk, so every creation and move step counts as done at once; the
        // trigger step is still to come.
        mProgress.store(entryCount() + finalizeCount(), std::memory_order_release);
    } else {
        resetThreadImpersonationName();
        // The impersonation belongs to this thread and must be in place before the first file
        // operation. Without a user, or when it fails, nothing is created or moved.
        User::Ptr user = m.user();
        if (!user || !user->impersonate())
            status = StreamStatus(StreamError_UserPermissions);
        // A completion manifest creates no entries: they are counted as done, and only the moves
        // remain.
        if (flags & Manifest::ManifestFlags_Completion) {
            mProgress.store(entryCount(), std::memory_order_release);
            finalize = status.ok();
        } else if (status.ok()) {
            // Requested before the first part file is created, so that the saved list is not left
            // until after files exist.
            registerPartFiles();
            status = createFiles();
            if (status.ok())
                status = createEmptyFiles();
            if (status.ok())
                status = createEmptyDirectories();
            finalize = status.ok();
        }
        if (finalize)
            status = finalizeFiles();
    }

    if (status.ok())
        status = postTransferCompleteTrigger();
    if (!status.ok()) {
        // Progress tells which entry failed, as each finished one added a step. Beyond the entries
        // it counts finalized files: with 5 entries and progress 7, the failure is at file index
        // 2.
        const u64 progress = mProgress.load(std::memory_order_acquire);
        u64 fileIndex = progress;
        if ((m.partFileWord() & 1) && progress >= entryCount())
            fileIndex = progress - entryCount();
        setResult(StreamStatus(status.code, status.message, fileIndex));
        // Must follow setResult, so that a reader that sees ALL_ONES already finds the failure in
        // result().
        mProgress.store(ALL_ONES, std::memory_order_release);
    }
    // Reached on success and failure alike, once progress and result are final. The thread's
    // return value carries nothing; the outcome is in mResult.
    wakeOwner();
    return 0;
}

void CreateFilesTask::registerPartFiles() {
    const Manifest& m = *mManifest;
    // The list is stored under the cleanup token, so without one there is nothing to file it
    // under, and without part files nothing to list.
    if (!(m.partFileWord() & 1) || m.cleanupToken().empty() || !mPartFileLists)
        return;
    std::vector<std::string> paths;
    paths.reserve(m.fileList().size());
    for (const Manifest::FileEntry& e : m.fileList()) {
        if (!isS3(e))
            paths.push_back(e.writePath.string());
    }
    if (!paths.empty())
        mPartFileLists->saveFileListAsync(m.cleanupToken(), m.user(), m.transferId(),
                                          std::move(paths));
}

// Decides whether one entry's failure may be passed over. True means that the owner has been told
// and *status is reset, so the caller goes on; false leaves *status for the caller to return. Only
// I/O errors and, where allowChanged is set, changed files qualify; an abort or a permission error
// always ends the run.
bool CreateFilesTask::skipFailure(u64 index, StreamStatus* status, bool allowChanged) {
    if (!mOwner || !mOwner->skipFailedFiles())
        return false;
    u32 mark = 0;
    if (status->code == StreamError_IoError)
        mark = FileMark_IoError;
    else if (status->code == StreamError_FileChanged && allowChanged)
        mark = FileMark_Changed;
    else
        return false;
    // Set before the owner is told, so that the status it receives names the entry.
    status->fileIndex = index;
    mOwner->markFileFailed(index, mark, *status);
    *status = StreamStatus();
    return true;
}

StreamStatus CreateFilesTask::createFiles() {
    const Manifest& m = *mManifest;
    const bool partFiles = (m.partFileWord() & 1) != 0;
    const std::vector<Manifest::FileEntry>& files = m.fileList();
    for (u64 i = 0; i < files.size(); ++i) {
        if (waitWhilePaused() == State_Stopped)
            return StreamStatus(StreamError_Aborted);
        const Manifest::FileEntry& e = files[i];
        if (isS3(e)) {
            addProgress();
            continue;
        }
        // A file that other sets of the transfer also hold may be created by their receiver
        // transfers at the same time.
        const bool shared = m.setCount() != 0 &&
                            (e.startOffset != 0 || e.startPosition + e.size > m.size());
        // For example, a file of 80 bytes at position 40 of a 100-byte set would end at 120, past
        // the set, so another set holds the rest of it.
        StreamStatus status;
        {
            // Held across the whole of createFile, so that for a shared file the size check and
            // the preallocation are not interleaved with those of another set: the later one finds
            // the file at full size and accepts it.
            ScopedPathLock lock(shared ? mLockTable : nullptr, m.transferId());
            status = createFile(e.writePath, e.size, partFiles, m.overwriteMode(), m.transferId());
        }
        if (!status.ok() && !skipFailure(i, &status, true))
            return status;
        addProgress();
    }
    return StreamStatus();
}

StreamStatus CreateFilesTask::createEmptyFiles() {
    const Manifest& m = *mManifest;
    const bool partFiles = (m.partFileWord() & 1) != 0;
    const bool preserveTime = (m.flags() & Manifest::ManifestFlags_PreserveMtime) != 0;
    // Entry indexes go on after the files: with 3 files, the first empty file is entry 3.
    const u64 base = m.fileList().size();
    for (u64 j = 0; j < m.emptyFiles().size(); ++j) {
        if (waitWhilePaused() == State_Stopped)
            return StreamStatus(StreamError_Aborted);
        const ResolvedPath& record = m.emptyFiles()[j];
        if (isS3(record)) {
            addProgress();
            continue;
        }
        StreamStatus status;
        if (partFiles && preserveTime) {
            // Through a part file, so that the empty file gets its time and the move's rules.
            const Manifest::FileEntry entry(record, m.partFileDirName(), 0,
                                            m.emptyFileTimes()[j], 0, 0);
            // The move follows at once, with no wait for a release, because an empty file has no
            // data to arrive first.
            status = createFile(entry.writePath, 0, true, m.overwriteMode(), m.transferId());
            if (status.ok())
                status = movePartFile(entry, m);
        } else {
            // An existing empty file is accepted even when nothing may be overwritten.
            const u32 mode = m.overwriteMode() == 0 ? 1 : m.overwriteMode();
            // Mode 1 compares sizes, so an existing file of 0 bytes is kept, while one of 10 bytes
            // still fails as changed.
            status = createFile(record.resolved, 0, false, mode, m.transferId());
        }
        if (!status.ok() && !skipFailure(base + j, &status, true))
            return status;
        addProgress();
    }
    return StreamStatus();
}

StreamStatus CreateFilesTask::createEmptyDirectories() {
    const Manifest& m = *mManifest;
    const u64 base = m.fileList().size() + m.emptyFiles().size();
    for (u64 k = 0; k < m.emptyDirs().size(); ++k) {
        if (waitWhilePaused() == State_Stopped)
            return StreamStatus(StreamError_Aborted);
        const ResolvedPath& record = m.emptyDirs()[k];
        if (isS3(record)) {
            addProgress();
            continue;
        }
        StreamStatus status;
        boost::system::error_code ec;
        // status() follows symbolic links, so a link to a directory is accepted as one.
        const fs::file_status before = fs::status(record.resolved, ec);
        if (!ec && fs::exists(before) && !fs::is_directory(before)) {
            status = StreamStatus(StreamError_IoError,
                                  "Failed to create directory: path already exists as "
                                  "non-directory");
        } else {
            boost::system::error_code createEc;
            fs::create_directories(record.resolved, createEc);
            boost::system::error_code queryEc;
            const fs::file_status after = fs::status(record.resolved, queryEc);
            // The verdict rests on what is there now, not on createEc: if something else made the
            // directory in the meantime, the entry has still succeeded.
            if (queryEc || !fs::is_directory(after)) {
                // The creation's own error says more than a query that found nothing.
                const boost::system::error_code& why = createEc ? createEc : queryEc;
                status = StreamStatus(StreamError_IoError,
                                      "Failed to create directory: " +
                                          (why ? why.message() : std::string("not a directory")));
            }
        }
        if (!status.ok() && !skipFailure(base + k, &status, false))
            return status;
        addProgress();
    }
    return StreamStatus();
}

// Waits until the released index differs from lastSeen, is not ALL_ONES and is at least `least`.
// Passing ALL_ONES as lastSeen accepts any index already released. False means that the task was
// stopped.
bool CreateFilesTask::waitForRelease(u64 lastSeen, u64 least, u64* index) {
    w4::MutexLock held(mReleaseLock);
    while (mReleaseIndex == lastSeen || mReleaseIndex == ALL_ONES || mReleaseIndex < least) {
        mReleaseCondition.waitFor(held, RELEASE_WAIT_MS);
        // Dropped for the pause check, which may block for long; holding it would block
        // releaseFinalization, pause and stop. It is taken again at the end of the pass, before
        // the condition is read.
        w4::MutexUnlock unlocked(held);
        if (waitWhilePaused() == State_Stopped)
            return false;
    }
    *index = mReleaseIndex;
    return true;
}

StreamStatus CreateFilesTask::finalizeFiles() {
    const Manifest& m = *mManifest;
    const u32 flags = m.flags();
    const bool fullFlags = (flags & Manifest::ManifestFlags_FullFlags) != 0;
    const bool completion = (flags & Manifest::ManifestFlags_Completion) != 0;
    const u64 count = m.fileList().size();
    // The count of zero has to leave here: count - 1 below would wrap round, and there is no file
    // whose release could be awaited.
    if (!(m.partFileWord() & 1) || (fullFlags && !completion) || count == 0)
        return StreamStatus();

    u64 lastSeen = ALL_ONES;
    u64 next = 0;
    while (next < count) {
        u64 released = 0;
        if (!waitForRelease(lastSeen, 0, &released))
            return StreamStatus(StreamError_Aborted);
        lastSeen = released;
        // A release may lie beyond the last file. With 5 files, a release of 1 moves files 0 and
        // 1, and a later release of 9 is cut to 4 and moves 2 to 4.
        const u64 last = std::min(released, count - 1);
        while (next <= last) {
            // Batches bound how many moves share one round of syncs, and so how long progress
            // stands still. Both ends are inclusive.
            const u64 end = std::min(last, next + MOVE_BATCH - 1);
            StreamStatus status = finalizeBatch(next, end);
            if (!status.ok())
                return status;
            next = end + 1;
        }
    }
    // Only after every batch has succeeded; an aborted or failed run returns earlier and leaves
    // the saved list in place.
    if (!m.cleanupToken().empty() && mPartFileLists)
        mPartFileLists->removeFileListAsync(m.cleanupToken());
    return StreamStatus();
}

StreamStatus CreateFilesTask::finalizeBatch(u64 first, u64 last) {
    const Manifest& m = *mManifest;
    const std::vector<Manifest::FileEntry>& files = m.fileList();
    const u32 flags = m.flags();
    const bool fullFlags = (flags & Manifest::ManifestFlags_FullFlags) != 0;
    const bool completion = (flags & Manifest::ManifestFlags_Completion) != 0;
    const bool skipping = mOwner && mOwner->skipFailedFiles();

    // The data first, so that no rename can put a file in place whose bytes a crash would
    // lose: one sync per file system, however many files.
    {
        // Keyed by views into the manifest's paths, which stay put for the whole run. Each part
        // directory is looked at once, however many files it holds.
        std::unordered_set<std::string_view> checkedParents;
        std::vector<dev_t> devices;
        for (u64 i = first; i <= last; ++i) {
            const std::string_view parent = parentText(files[i].writePath);
            if (isS3(files[i]) || !checkedParents.insert(parent).second)
                continue;
            const std::string directory(parent);
            struct stat st;
            // A part directory that is gone has nothing to sync; its moves report it.
            if (w4::statPath(directory, &st) != 0 ||
                std::find(devices.begin(), devices.end(), st.st_dev) != devices.end())
                continue;
            // Recorded by device number, so that part directories on the same file system lead to
            // a single sync.
            devices.push_back(st.st_dev);
            std::string error;
            if (!mSteps->syncFileSystem(directory, &error))
                return StreamStatus(StreamError_IoError, "Failed to move part file: " + error);
        }
    }

    // Progress of the batch is published only once its directories are synced: a receiver that
    // sees the run's end sees the files durable in place.
    std::unordered_set<std::string_view> seen;
    // Destination directories to sync, each once and in the order first met; `seen` does the
    // filtering.
    std::vector<std::string_view> directories;
    std::unordered_set<std::string_view> partDirectories;
    u64 handled = 0;
    w4::DirectoryMover mover;
    auto publish = [&] {
        // Mode 3 removes the part-file directories that the batch emptied, one try each.
        if (m.overwriteMode() == 3) {
            for (std::string_view directory : partDirectories)
                removePartDirectory(std::string(directory));
        }
        for (std::string_view directory : directories) {
            const std::string text(directory);
            // A failure is only logged: the files are already in place under their final names,
            // and the batch still counts.
            if (!mSteps->syncDirectory(text))
                QV_LOG_ERROR("Failed to sync directory %s: %s", text.c_str(),
                             systemText(errno).c_str());
        }
        // Adds the files handled so far, even when the batch ends early. That keeps progress minus
        // entryCount() equal to the index of the file that stopped it, which run() reports.
        mProgress.fetch_add(handled, std::memory_order_acq_rel);
    };
    for (u64 i = first; i <= last; ++i) {
        if (waitWhilePaused() == State_Stopped) {
            // Files moved before the stop still get their directories synced and are counted.
            publish();
            return StreamStatus(StreamError_Aborted);
        }
        // A file already marked as failed keeps its part file where it is and never reaches its
        // destination, but it takes its progress step.
        if (skipping && (mOwner->fileFlags(i) & Manifest::FileFlags_FailedMask)) {
            ++handled;
            continue;
        }
        // An old-style data set moves its whole files, an old-style completion manifest its
        // split ones.
        const bool split = (m.fileFlags(i) & Manifest::FileFlags_MultipartSplit) != 0;
        // With full flags every file is moved here. Otherwise a data set (completion false) takes
        // the files that are not split and a completion manifest the split ones, so that each file
        // is moved by one of the two.
        if (fullFlags || completion == split) {
            StreamStatus status = mSteps->movePartFile(files[i], m, &mover);
            if (!isS3(files[i])) {
                // Noted before the status is examined, so that the directories of a failed move
                // are handled by publish() as well.
                const std::string_view parent = parentText(files[i].resolved);
                if (seen.insert(parent).second)
                    directories.push_back(parent);
                partDirectories.insert(parentText(files[i].writePath));
            }
            if (!status.ok() && !skipFailure(i, &status, true)) {
                publish();
                return status;
            }
        }
        ++handled;
    }
    publish();
    return StreamStatus();
}

// ---- triggers ----

void CreateFilesTask::postTransferStartedTrigger() {
    const Manifest& m = *mManifest;
    // A completion manifest posts no start, only a completion.
    if (!mTriggersEnabled || (m.flags() & Manifest::ManifestFlags_Completion))
        return;
    w4::json::Writer w;
    w << w4::json::StartObject;
    writeFileLists(w, m);
    w << "resumed" << m.hasInitialRanges() << w4::json::EndObject;

    TriggerRequest* request = makeTriggerRequest("recv.transferStarted");
    request->arguments = {m.transferId(), m.user() ? m.user()->getUserName() : std::string()};
    request->stdinText.assign(w.getString(), w.getSize());
    TriggerManager::instance().post(request);
}

// Tells whether this manifest is the one to announce the end of the transfer. With full flags, a
// single set that has data in part files does not qualify, because its files are moved under a
// completion manifest; a single set without data or without part files does.
bool CreateFilesTask::completesTransfer() const {
    const Manifest& m = *mManifest;
    const u32 flags = m.flags();
    const bool completion = (flags & Manifest::ManifestFlags_Completion) != 0;
    if (!(flags & Manifest::ManifestFlags_FullFlags))
        return m.setCount() == 1 || completion;
    return completion ||
           (m.setCount() == 1 && !(m.size() != 0 && (m.partFileWord() & 1)));
}

StreamStatus CreateFilesTask::postTransferCompleteTrigger() {
    if (!mTriggersEnabled)
        return StreamStatus();
    if (!completesTransfer()) {
        // The step counts even though no trigger is posted, so progress ends at the same total
        // whichever manifest announces the completion.
        addProgress();
        return StreamStatus();
    }
    // The index asked for lies past the last file: with 3 files to finalize, a release of 2 lets
    // the last one move, but the trigger waits for 3 or more.
    u64 released = 0;
    // A stop while waiting is a failed run like any other stop: the transfer did not complete.
    if (!waitForRelease(ALL_ONES, finalizeCount(), &released))
        return StreamStatus(StreamError_Aborted);

    const Manifest& m = *mManifest;
    const User::Ptr& user = m.user();
    const std::string userName = user ? user->getUserName() : std::string();
    std::string tokenId;
    // The arguments carry the identifier made from the token, not the token itself.
    if (user && user->isTokenUser() && !user->getTokenSessionId().token.empty())
        tokenId = w4::tokenIdentifier(user->getTokenSessionId().token);

    // The same event goes out in two forms with equal arguments: here one line per entry, the
    // input and the resolved path quoted and separated by a tab, and below as JSON.
    TriggerRequest* lines = makeTriggerRequest("recv.transferComplete");
    TriggerRequest::addArguments(lines, m.transferId(), userName, tokenId);
    forEachEntry(m, [&](const ResolvedPath& e) {
        lines->stdinText += '"' + escapeLineField(e.input.string()) + "\"\t\"" +
                            escapeLineField(e.resolved.string()) + "\"\n";
    });
    TriggerManager::instance().post(lines);

    w4::json::Writer w;
    w << w4::json::StartObject;
    writeFileLists(w, m);
    w << w4::json::EndObject;
    TriggerRequest* json = makeTriggerRequest("recv.transferComplete.json");
    TriggerRequest::addArguments(json, m.transferId(), userName, tokenId);
    json->stdinText.assign(w.getString(), w.getSize());
    TriggerManager::instance().post(json);

    addProgress();
    return StreamStatus();
}

// ---- single-file operations ----

bool FinalizeSteps::syncFileSystem(const std::string& path, std::string* errorText) {
    if (w4::syncFileSystem(path))
        return true;
    if (errorText)
        *errorText = systemText(errno);
    return false;
}

StreamStatus FinalizeSteps::movePartFile(const Manifest::FileEntry& entry,
                                         const Manifest& manifest, w4::DirectoryMover* mover) {
    // False because finalizeBatch removes emptied part directories itself, once per batch rather
    // than after each file.
    return CreateFilesTask::movePartFile(entry, manifest, false, mover);
}

bool FinalizeSteps::syncDirectory(const std::string& path) { return w4::syncDirectory(path); }

FinalizeSteps& FinalizeSteps::system() {
    static FinalizeSteps steps;
    return steps;
}

std::string CreateFilesTask::backupPath(const fs::path& path, const std::string& transferId) {
    return path.string() + BACKUP_MARKER + transferId;
}

// Gives an open file its final size, and leaves it alone when that is zero. The caller decides
// what becomes of the file on failure.
bool preallocateFile(w4::File& file, u64 size, std::string* errorText) {
    if (size == 0)
        return true;
    // Nothing to reserve ahead for a file that one write fills: setting its size serves.
    if (size <= PREALLOCATE_THRESHOLD ? file.truncate(size) : file.allocate(size))
        return true;
    if (errorText)
        *errorText = systemText(file.lastError());
    return false;
}

bool partFileAlreadyMoved(const fs::path& part, const fs::path& destination, u64 size) {
    struct stat st;
    // Cleared first, so that an ENOENT left by an earlier call is not taken for this one. Only a
    // part file that is certainly absent counts; any other error proves nothing.
    errno = 0;
    if (w4::statPath(part.string(), &st) == 0 || errno != ENOENT)
        return false;
    if (w4::statPath(destination.string(), &st) != 0)
        return false;
    // The destination must be a regular file of exactly the expected size to pass for the moved
    // part file.
    return S_ISREG(st.st_mode) && u64(st.st_size) == size;
}

// Makes sure a file of `size` bytes exists at `path`, with its missing parent directories. For a
// part file the overwrite mode plays no role here; movePartFile applies it later. Otherwise mode 3
// replaces an existing file, mode 2 moves it aside, mode 1 accepts it if its size fits or is zero,
// and mode 0 fails.
StreamStatus CreateFilesTask::createFile(const fs::path& path, u64 size, bool partFiles,
                                         u32 overwriteMode, const std::string& transferId) {
    const std::string text = path.string();
    // A line per file only when asked for: at thousands of small files a second it is most of
    // the task's work.
    const bool logCreates = logFileCreates();
    if (logCreates)
        QV_LOG_INFO("Trying to create file '%s'; size %llu", text.c_str(),
                    static_cast<unsigned long long>(size));

    if (partFiles) {
        // The open finds the directory in most cases; only the first file of a directory pays
        // for making it.
        w4::File file;
        bool opened = file.open(text, w4::File::Access_Write, w4::File::Disposition_OpenAlways);
        if (!opened && file.status() == w4::File::Status_NotFound) {
            StreamStatus status = createDirectoryTree(path.parent_path());
            if (!status.ok())
                return status;
            opened = file.open(text, w4::File::Access_Write, w4::File::Disposition_OpenAlways);
        }
        if (!opened)
            return StreamStatus(StreamError_IoError,
                                "Failed to open file: " + systemText(file.lastError()));
        u64 actual = 0;
        if (!file.size(&actual))
            return StreamStatus(StreamError_IoError,
                                "Failed to access file: " + systemText(file.lastError()));
        // Either just created or left empty by an earlier attempt; both are given their size now.
        // If that fails the file is deleted, so no wrongly sized part file stays to be refused
        // next time.
        if (actual == 0) {
            std::string error;
            if (!preallocateFile(file, size, &error)) {
                (void)file.close();
                (void)w4::deleteFile(text);
                return StreamStatus(StreamError_IoError, "Failed to preallocate file: " + error);
            }
            return StreamStatus();
        }
        if (actual == size)
            return StreamStatus();  // an earlier attempt's part file: its data is resumed
        QV_LOG_ERROR("Part file %s exists but has an incorrect size. Expected size %llu; actual "
                     "size %llu",
                     text.c_str(), static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(actual));
        return StreamStatus(StreamError_FileChanged, "Part file has unexpected size.");
    }

    const w4::File::Disposition disposition =
        overwriteMode == 3 ? w4::File::Disposition_CreateAlways : w4::File::Disposition_CreateNew;
    w4::File file;
    bool opened = file.open(text, w4::File::Access_Write, disposition);
    // Kept apart from `file`, because the steps below choose by the latest failure and the final
    // message reports its error.
    u32 failure = file.status();
    int error = file.lastError();
    if (!opened && failure == w4::File::Status_NotFound) {
        StreamStatus status = createDirectoryTree(path.parent_path());
        if (!status.ok())
            return status;
        opened = file.open(text, w4::File::Access_Write, disposition);
        failure = file.status();
        error = file.lastError();
    }
    bool reuse = false;
    // The exclusive create comes first so that `reuse` is true only for a file that was there
    // before, which the failure path below must not delete.
    if (!opened && overwriteMode == 1 && failure == w4::File::Status_AlreadyExists) {
        opened = file.open(text, w4::File::Access_Write, w4::File::Disposition_OpenExisting);
        reuse = opened;
        if (!opened) {
            failure = file.status();
            error = file.lastError();
        }
    }
    if (!opened && overwriteMode == 2) {
        // Repeats because something else may create the path again between the move to the backup
        // name and the exclusive create. Any other failure ends the loop and is reported below.
        while (failure == w4::File::Status_AlreadyExists ||
               failure == w4::File::Status_AccessDenied) {
            std::string moveError;
            if (!w4::moveFile(text, backupPath(path, transferId), &moveError))
                return StreamStatus(StreamError_IoError,
                                    "Failed to backup existing file: " + moveError);
            if (file.open(text, w4::File::Access_Write, w4::File::Disposition_CreateNew)) {
                opened = true;
                break;
            }
            failure = file.status();
            error = file.lastError();
        }
    }
    if (!opened)
        return StreamStatus(StreamError_IoError, "Failed to create file: " + systemText(error));

    bool keep = false;
    // With 4096 bytes expected, an existing file of 4096 is kept as it is, an empty one is
    // extended, and one of 1000 is refused.
    if (reuse) {
        u64 actual = 0;
        if (!file.size(&actual))
            return StreamStatus(StreamError_IoError,
                                "Failed to access file: " + systemText(file.lastError()));
        if (actual == size) {
            keep = true;
        } else if (actual != 0) {
            QV_LOG_ERROR("File %s exists but has an incorrect size. Expected size %llu; actual "
                         "size %llu",
                         text.c_str(), static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(actual));
            return StreamStatus(StreamError_FileChanged, "File has unexpected size.");
        }
    }
    if (!keep) {
        std::string allocError;
        if (!preallocateFile(file, size, &allocError)) {
            (void)file.close();
            // A file that was there before is never deleted.
            if (!reuse)
                (void)w4::deleteFile(text);
            return StreamStatus(StreamError_IoError, "Failed to preallocate file: " + allocError);
        }
    }
    if (logCreates && reuse)
        QV_LOG_INFO("Created file %s; size %llu; File already exists and will be overwritten.",
                    text.c_str(), static_cast<unsigned long long>(size));
    else if (logCreates)
        QV_LOG_INFO("Created file %s; size %llu", text.c_str(),
                    static_cast<unsigned long long>(size));
    (void)file.close();
    return StreamStatus();
}

// Acts only on a directory whose last name contains kPartFileDirPrefix, so an ordinary directory
// is left alone even when it is empty.
void CreateFilesTask::removePartDirectory(const std::string& directory) {
    // Succeeds only once the directory is empty, after its last file moved.
    if (fs::path(directory).filename().string().find(kPartFileDirPrefix) != std::string::npos)
        (void)w4::removeDirectory(directory);
}

// Puts a finished part file in place under the manifest's overwrite mode. S3 entries, modes not
// listed in the switch, and a part file dropped for a newer destination return success without a
// move.
StreamStatus CreateFilesTask::movePartFile(const Manifest::FileEntry& entry,
                                           const Manifest& manifest,
                                           bool removeEmptyPartDirectory,
                                           w4::DirectoryMover* mover) {
    if (isS3(entry))
        return StreamStatus();
    const std::string part = entry.writePath.string();
    const std::string destination = entry.resolved.string();
    const u32 flags = manifest.flags();

    // Set on the part file before the move, so that the destination never appears under its final
    // name with the time of writing.
    if (flags & Manifest::ManifestFlags_PreserveMtime)
        (void)w4::setFileModificationTime(part, static_cast<i64>(entry.mtime));

    if (flags & Manifest::ManifestFlags_SkipNewer) {
        i64 existing = 0;
        if (w4::getFileModificationTime(destination, &existing)) {
            // A time before 1970 is older than any entry, not a huge unsigned one.
            const u64 time = existing < 0 ? 0 : static_cast<u64>(existing);
            // With an existing time of 100 and a resolution of 2, an entry time of 101 is skipped
            // since 102 > 101, while 102 replaces the file. A skipped part file is deleted, as no
            // move will use it up.
            if (addSaturated(time, manifest.fileTimeResolution()) > entry.mtime) {
                (void)w4::deleteFile(part);
                QV_LOG_DEBUG_INFO("Ignoring file [%s] since it has a newer timestamp.",
                                  destination.c_str());
                return StreamStatus();
            }
        }
    }

    std::string error;
    bool moved = false;
    switch (manifest.overwriteMode()) {
    case 0:
        // The shared mover is tried first and the move by path is the fallback, so `error`
        // describes the fallback only.
        moved = (mover && mover->move(part, destination, false)) ||
                w4::moveFileNoReplace(part, destination, &error);
        break;
    case 1:
        return StreamStatus(StreamError_FileChanged,
                            "Part files cannot be used with same sized file overwrite mode.");
    case 2:
        // The existing file has to be kept under its backup name, which the mover is not asked to
        // do, so this mode always moves by path.
        moved = w4::moveFileWithBackup(part, destination,
                                       backupPath(entry.resolved, manifest.transferId()), &error);
        break;
    case 3:
        moved = (mover && mover->move(part, destination, true)) ||
                w4::moveFile(part, destination, &error);
        break;
    default:
        return StreamStatus();
    }
    // An earlier attempt may have moved the file before it could report so. The part file is then
    // gone and the destination has the full size, which counts as success and lets a repeated run
    // get past it.
    if (!moved && !partFileAlreadyMoved(entry.writePath, entry.resolved, entry.size))
        return StreamStatus(StreamError_IoError, "Failed to move part file: " + error);
    if (manifest.overwriteMode() == 3 && removeEmptyPartDirectory)
        removePartDirectory(entry.writePath.parent_path().string());
    return StreamStatus();
}

} // namespace vq

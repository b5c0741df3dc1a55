/*
 * Remembers which part files an unfinished transfer has written and deletes them on request, as
 * the user who received them. Public calls check and update a small index under mIndexLock on the
 * caller's thread, then queue a job; the jobs do the file work and own mLists, which has no lock
 * of its own. Lists live either in mLists or as JSON files below mDirectory, as init decides.
 * SenderIdentity settles who may ask for a clean-up, and SessionPartFileLists binds one session's
 * sender and destination to the save calls. Init comes before start, and stop ends the jobs.
 */
#include "server/receiverengine/receiverlifetimemanager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "arch/clock.h"
#include "arch/file.h"
#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/net/id.h"

namespace fs = boost::filesystem;

namespace vq {

namespace {

// These prefixes are part of the stored "source" text, so changing one makes fromText reject the
// lists already on disk.
constexpr const char* KEY_PREFIX = "key:";
constexpr const char* IPV4_PREFIX = "ipv4:";

// While true, openDirectoryNoFollow goes straight to its component walk. Nothing but the test
// setter writes it; a kernel that answers ENOSYS is asked again on each call.
std::atomic<bool> sOpenat2Unavailable{false};

// A text shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Closes a descriptor when it goes.
class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0)
            ::close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

// Opens a directory for the *at calls without following a symbolic link in any component, so
// that a part-file directory swapped for a link cannot redirect a deletion. -1 with errno.
int openDirectoryNoFollow(const std::string& path) {
    struct open_how how;
    // The kernel rejects an open_how whose unused fields are not zero, so the whole structure is
    // cleared first.
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    if (!sOpenat2Unavailable.load(std::memory_order_relaxed)) {
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        // Any error but ENOSYS is the real answer, for example ELOOP for a link in the path, and
        // must not lead to a second try by the walk below.
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
    }

    // A kernel without openat2: walk the components one by one, none of them followed.
    int dir = ::open(path.empty() || path[0] != '/' ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t pos = 0;
    // For "/a/b" the walk starts at "/", skips the empty part before the first slash, then opens
    // "a" and "b", each relative to the descriptor before it. Holding the parent open means that a
    // rename or swap further up no longer affects the next step.
    while (dir >= 0 && pos < path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        const std::string part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty())
            continue;
        // O_PATH with O_NOFOLLOW alone would return a descriptor of the link itself; O_DIRECTORY
        // turns that case into an error.
        const int child = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The close may change errno, while the caller reads it to learn why the open failed.
        const int saved = errno;
        ::close(dir);
        errno = saved;
        dir = child;
    }
    return dir;
}

} // namespace

// ---- SenderIdentity ----

SenderIdentity SenderIdentity::of(const std::string& peerKey, const NetAddress& address) {
    // An invalid address becomes 0, which stands for "no address" in the methods below.
    SenderIdentity id;
    id.peerKey = peerKey;
    id.ipv4 = address.isValid() ? address.ipv4() : 0;
    return id;
}

// As soon as one side has a key, the keys alone decide: a keyed sender never matches an unkeyed
// one, even from the same address. Without keys the addresses must be equal and not 0, so two
// unknown senders do not match each other, and a list without a usable source cannot be cleaned up
// by any peer.
bool SenderIdentity::sameSender(const SenderIdentity& other) const {
    if (!peerKey.empty() || !other.peerKey.empty())
        return peerKey == other.peerKey;
    return ipv4 != 0 && ipv4 == other.ipv4;
}

// The key wins over the address, so a stored keyed identity loses its address. An unknown sender
// gives an empty text, which writeFileList takes as the cue to keep the earlier source.
std::string SenderIdentity::toText() const {
    if (!peerKey.empty())
        return KEY_PREFIX + peerKey;
    if (ipv4 == 0)
        return std::string();
    in_addr a;
    a.s_addr = htonl(ipv4);
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr)
        return std::string();
    return IPV4_PREFIX + std::string(text);
}

bool SenderIdentity::fromText(const std::string& text, SenderIdentity* out) {
    *out = SenderIdentity();
    if (startsWith(text, KEY_PREFIX)) {
        out->peerKey = text.substr(std::strlen(KEY_PREFIX));
        return !out->peerKey.empty();
    }
    if (startsWith(text, IPV4_PREFIX)) {
        in_addr a;
        if (::inet_pton(AF_INET, text.c_str() + std::strlen(IPV4_PREFIX), &a) != 1)
            return false;
        out->ipv4 = ntohl(a.s_addr);
        if (out->ipv4 != 0)
            return true;
    }
    *out = SenderIdentity();
    return false;
}

// ---- ReceiverLifetimeManager ----

// Workers may impersonate: part files are removed as the transfer's user.
ReceiverLifetimeManager::ReceiverLifetimeManager() : mProcessor(true) {}

// Queued jobs capture this, so the processor has to be stopped before the members go.
ReceiverLifetimeManager::~ReceiverLifetimeManager() { stop(); }

// An empty directory selects lists in memory, and only then does removeAtStop count. With a
// directory the lists survive a restart, so their part files are left in place at stop. If the
// directory cannot be made, mDirectory keeps its earlier value and the index is not loaded.
Response ReceiverLifetimeManager::init(const std::string& directory, bool removeAtStop) {
    if (directory.empty()) {
        mDirectory.clear();
        mRemoveAtStop = removeAtStop;
        return Response();
    }
    const fs::path listDirectory = fs::path(directory) / LIST_DIRECTORY;
    (void)w4::createPrivateDirectory(listDirectory.string());
    boost::system::error_code ec;
    // This test decides, not the result of the creation, so a directory that already exists is
    // fine.
    if (!fs::is_directory(listDirectory, ec))
        return Response("Failed to create directory " + listDirectory.string(),
                        ErrorType_OperationFailed);
    mDirectory = listDirectory;
    mRemoveAtStop = false;
    loadIndex();
    return Response();
}

// Rebuilds the id and token maps from the files, which lie one level down as "<two
// characters>/<id>.json". Only the source and token are taken over; the paths stay on disk until a
// clean-up reads them.
void ReceiverLifetimeManager::loadIndex() {
    w4::MutexLock lock(mIndexLock);
    mIndex.clear();
    mTokens.clear();
    boost::system::error_code ec;
    for (fs::directory_iterator sub(mDirectory, ec), end; !ec && sub != end; sub.increment(ec)) {
        // The status of the entry itself is tested, so a symbolic link to a directory is not
        // entered; the same goes for the files below.
        if (!fs::is_directory(sub->symlink_status()))
            continue;
        // A separate error code keeps an unreadable subdirectory from ending the outer loop.
        boost::system::error_code ec2;
        for (fs::directory_iterator it(sub->path(), ec2); !ec2 && it != end; it.increment(ec2)) {
            const fs::path& file = it->path();
            const std::string id = file.stem().string();
            if (file.extension() != ".json" || !isObjectIdText(id) ||
                !fs::is_regular_file(it->symlink_status()))
                continue;
            IndexEntry entry;
            std::string problem;
            try {
                w4::JsonReader reader(true);
                const u32 read = readJsonFile(file, reader);
                if (read == JsonFileResult_Success) {
                    std::string source;
                    if (reader.root().get<std::string>("source", source))
                        (void)SenderIdentity::fromText(source, &entry.source);
                    (void)reader.root().get<std::string>("token", entry.token);
                } else {
                    problem = jsonFileResultText(read);
                }
            } catch (const std::exception& e) {
                problem = e.what();
            }
            if (!problem.empty()) {
                // A later save of the same id would write over it; aside, it names the part
                // files for whoever mends it. Not kept aside, it stays known and its own
                // clean-up reports the failure.
                mUnreadableStateAtStart = true;
                if (keepStateFileAside(file, problem))
                    continue;
            }
            if (!entry.token.empty())
                mTokens[entry.token] = id;
            mIndex[id] = std::move(entry);
        }
    }
}

// One thread runs the jobs one after another, which is why mLists needs no lock and a removal
// queued after a save of the same id finds that save done.
bool ReceiverLifetimeManager::start() { return mProcessor.startSingleThread(PROCESSOR_NAME); }

// The last clean-up is itself a job, so it runs behind the jobs already queued and on the thread
// that owns mLists. It has to finish before the processor stops, hence the wait. If it cannot be
// submitted there is nothing to wait for, and the part files stay.
void ReceiverLifetimeManager::stop() {
    if (mRemoveAtStop && mProcessor.isStarted()) {
        auto data = RequestData<void>::create();
        if (submitRequest(mProcessor, data,
                          [this]() { return RequestHandlerResult(removeAllPartFiles()); })) {
            while (!data->isFinished())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    mProcessor.stop();
}

// An id that begins with "7f" lands in the subdirectory "7f". The id becomes part of a path here,
// so callers have to make sure that it is an object id first.
fs::path ReceiverLifetimeManager::listFilePath(const std::string& transferId) const {
    return mDirectory / transferId.substr(0, 2) / (transferId + ".json");
}

void ReceiverLifetimeManager::setOpenat2UnavailableForTest(bool unavailable) {
    sOpenat2Unavailable.store(unavailable, std::memory_order_relaxed);
}

// Replaces the unlinkat call of unlinkFile. The jobs read mUnlink without a lock, so it must be
// set while none is running.
void ReceiverLifetimeManager::setUnlinkForTest(std::function<int(int, const char*)> unlink) {
    mUnlink = std::move(unlink);
}

void ReceiverLifetimeManager::queue(std::function<Response()> job) {
    // Counted before the submit, since the job may finish before submitRequest returns and jobsRun
    // would then run ahead of jobsQueued. A refused job is taken off again below.
    mCounters.jobsQueued.fetch_add(1, std::memory_order_relaxed);
    auto data = RequestData<void>::create();
    const bool posted = submitRequest(mProcessor, data, [this, job = std::move(job)]() {
        RequestHandlerResult result(job());
        // Counted after the job's work with release order, so a reader that loads the count with
        // acquire order also sees what the job did.
        mCounters.jobsRun.fetch_add(1, std::memory_order_release);
        return result;
    });
    if (!posted)
        mCounters.jobsQueued.fetch_sub(1, std::memory_order_relaxed);
}

void ReceiverLifetimeManager::saveFileListAsync(const std::string& transferId,
                                                const std::string& token,
                                                const SenderIdentity& sender,
                                                const User::Ptr& user, const std::string& path,
                                                std::vector<std::string> files) {
    // The id names the list file.
    if (!isObjectIdText(transferId))
        return;
    {
        // The index is updated before the job is queued, so a clean-up asked for right after this
        // call finds the id. An unknown sender or empty token leaves the earlier value, the same
        // rule as in writeFileList.
        w4::MutexLock lock(mIndexLock);
        IndexEntry& entry = mIndex[transferId];
        if (sender.isKnown())
            entry.source = sender;
        if (!token.empty()) {
            entry.token = token;
            mTokens[token] = transferId;
        }
    }
    // Moved, not copied, on to the job: a list holds a path per file of the set.
    SaveRequest request{transferId, token, sender, user, path, std::move(files)};
    queue([this, request = std::move(request)]() mutable { return writeFileList(request); });
}

// Drops the list only; the part files it names are not touched. The argument is first looked up as
// a token and otherwise taken as the transfer id. A text that is neither reaches deleteFileList,
// which rejects it before building a path when lists are on disk.
void ReceiverLifetimeManager::removeFileListAsync(const std::string& tokenOrTransferId) {
    if (tokenOrTransferId.empty())
        return;
    std::string transferId = tokenOrTransferId;
    {
        w4::MutexLock lock(mIndexLock);
        auto token = mTokens.find(tokenOrTransferId);
        if (token != mTokens.end()) {
            transferId = token->second;
            mTokens.erase(token);
        }
        mIndex.erase(transferId);
    }
    queue([this, transferId]() { return deleteFileList(transferId); });
}

// True means that the clean-up was allowed and handed to queue, not that files were deleted. The
// three refusals are counted apart: malformed id, id not in the index, and another sender.
bool ReceiverLifetimeManager::cleanupFileListAsync(const std::string& transferId,
                                                   const SenderIdentity& pinger) {
    // A peer's text: only an object id may name a list, nothing like "../x".
    if (!isObjectIdText(transferId)) {
        mCounters.cleanupsRefusedId.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    {
        w4::MutexLock lock(mIndexLock);
        auto it = mIndex.find(transferId);
        if (it == mIndex.end()) {
            mCounters.cleanupsRefusedUnknown.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        // A first check that answers the peer at once. The job compares again with the list
        // itself, which an earlier queued save may have changed by then.
        if (!pinger.sameSender(it->second.source)) {
            mCounters.cleanupsRefusedSender.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    // The pinger is captured by value because the job outlives this call; the pointer handed on
    // refers to the copy in the job.
    queue([this, transferId, pinger]() { return cleanupFileList(transferId, &pinger); });
    return true;
}

// ---- jobs (the "recv lifetime" thread) ----

Response ReceiverLifetimeManager::writeFileList(SaveRequest& request) {
    const u64 now = w4::wallClockMicros();

    if (!isPersistent()) {
        auto it = mLists.find(request.transferId);
        if (it == mLists.end()) {
            mLists.emplace(request.transferId,
                           FileListRecord{std::move(request.files), request.user, request.path,
                                          now, request.token, request.sender});
        } else {
            FileListRecord& record = it->second;
            record.files.insert(record.files.end(), std::make_move_iterator(request.files.begin()),
                                std::make_move_iterator(request.files.end()));
            record.user = request.user;
            record.time = now;
            if (!request.token.empty())
                record.token = request.token;
            if (request.sender.isKnown())
                record.source = request.sender;
        }
        return Response();
    }

    try {
        const fs::path file = listFilePath(request.transferId);
        (void)w4::createPrivateDirectory(file.parent_path().string());

        std::vector<std::string> carried;
        std::string token = request.token;
        std::string source = request.sender.toText();
        // An earlier list that does not read is kept aside rather than keeping this one out.
        try {
            w4::JsonReader reader(true);
            const u32 read = readJsonFile(file, reader);
            // A missing file is the normal first save. For other read errors the old file must be
            // moved aside first; if that fails, nothing is written, so its paths are not
            // overwritten.
            if (read != JsonFileResult_Success && read != JsonFileResult_NotFound &&
                !keepStateFileAside(file, jsonFileResultText(read)))
                return Response("Failed to write file.", ErrorType_OperationFailed);
            if (read == JsonFileResult_Success) {
                const w4::JsonNode& root = reader.root();
                // The exception leads to the catch below, so a file with the wrong shape is kept
                // aside just like one that does not parse.
                if (!root.isMapping())
                    throw std::runtime_error("not a mapping");
                std::vector<std::string> files;
                (void)root.get<std::vector<std::string>>("files", files);
                carried.swap(files);
                if (token.empty())
                    (void)root.get<std::string>("token", token);
                if (source.empty())
                    (void)root.get<std::string>("source", source);
            }
        } catch (const std::exception& e) {
            if (!keepStateFileAside(file, e.what()))
                return Response("Failed to write file.", ErrorType_OperationFailed);
            // The paths may already be filled when a later field throws. The file aside still
            // holds them, so the new list starts without them.
            carried.clear();
        }

        w4::json::Writer w;
        w << w4::json::StartObject << "files" << w4::json::StartArray;
        for (const std::string& f : request.files)
            w << f;
        for (const std::string& f : carried)
            w << f;
        w << w4::json::EndArray;
        // Without a logged-on user both fields are left out, and cleanupFileList then deletes
        // without impersonating.
        if (request.user && request.user->isAuthed())
            w << "userName" << request.user->getUserName() << "userId" << request.user->getSid();
        w << "time" << now << "token" << token << "source" << source << w4::json::EndObject;
        if (writeJsonFile(file, w) != JsonFileResult_Success)
            return Response("Failed to write file.", ErrorType_OperationFailed);
    } catch (const std::exception&) {
        return Response("Failed to write file.", ErrorType_OperationFailed);
    }
    return Response();
}

// A list that does not exist is a failure too, because remove returns false for it. The id is
// checked first in the condition, before listFilePath sees it.
Response ReceiverLifetimeManager::deleteFileList(const std::string& transferId) {
    if (!isPersistent()) {
        mLists.erase(transferId);
        return Response();
    }
    boost::system::error_code ec;
    if (!isObjectIdText(transferId) || !fs::remove(listFilePath(transferId), ec) || ec)
        return Response("Failed to remove file.", ErrorType_OperationFailed);
    return Response();
}

// Deletes the part files of one list and the list with them. A null pinger marks the server's own
// clean-up at stop and skips the sender check; a peer's request passes its identity.
Response ReceiverLifetimeManager::cleanupFileList(const std::string& transferId,
                                                  const SenderIdentity* pinger) {
    const auto refuse = [this]() {
        mCounters.cleanupsRefusedSender.fetch_add(1, std::memory_order_relaxed);
        return Response("File list recorded by another sender.", ErrorType_OperationFailed);
    };

    if (!isPersistent()) {
        auto it = mLists.find(transferId);
        if (it == mLists.end())
            return Response("No such file list.", ErrorType_OperationFailed);
        if (pinger && !pinger->sameSender(it->second.source))
            return refuse();
        // The record is moved out before the erase, which would otherwise destroy the paths still
        // needed for the deletion.
        FileListRecord record = std::move(it->second);
        mLists.erase(it);
        forgetIndexEntry(transferId);
        // A user that never logged on stands for no user, as in a stored list.
        User::Ptr user = record.user && record.user->isAuthed() ? record.user : User::Ptr();
        removePartFiles(user, record.files);
        return Response();
    }

    const fs::path file = listFilePath(transferId);
    std::vector<std::string> files;
    std::string userName;
    w4::WinSID userId;
    bool haveUser = false;
    try {
        w4::JsonReader reader(true);
        if (readJsonFile(file, reader) != JsonFileResult_Success)
            return Response("Failed to load file.", ErrorType_OperationFailed);
        const w4::JsonNode& root = reader.root();
        if (pinger) {
            std::string sourceText;
            SenderIdentity source;
            // A list whose source is absent or unreadable is refused like one from another sender,
            // so a peer can only clean up what is provably its own.
            if (!root.get<std::string>("source", sourceText) ||
                !SenderIdentity::fromText(sourceText, &source) || !pinger->sameSender(source))
                return refuse();
        }
        if (!root.getRequired<std::vector<std::string>>("files", files))
            return Response("Failed to load file.", ErrorType_OperationFailed);
        // All three parts must hold: a name without an id, or the reverse, counts as no user.
        haveUser = root.get<std::string>("userName", userName) &&
                   root.get<w4::WinSID>("userId", userId) && !userName.empty();
    } catch (const std::exception&) {
        return Response("Failed to load file.", ErrorType_OperationFailed);
    }

    User::Ptr user;
    if (haveUser) {
        // The logon comes before the list is removed, so a failed one leaves list and index entry
        // in place and a later request can try again.
        user = User::makeTrustedUser(userName, userId);
        if (!user->authenticate("")) {
            // Deleting as the server's account instead would act beyond the user's rights.
            QV_LOG_ERROR("Could not log on user %s to clean up transfer %s.", userName.c_str(),
                         transferId.c_str());
            mCounters.partFileFailures.fetch_add(files.size(), std::memory_order_relaxed);
            return Response("Failed to log on the list's user.", ErrorType_OperationFailed);
        }
    }
    boost::system::error_code ec;
    // From here on the clean-up counts as done: the list and index entry go first, and a part file
    // that cannot be deleted shows up only in the counters.
    fs::remove(file, ec);
    forgetIndexEntry(transferId);
    removePartFiles(user, files);
    return Response();
}

// Runs the deletions with the user's rights, or with the server's own when user is null. If
// impersonation fails, no file is touched and all of them are counted as failures.
void ReceiverLifetimeManager::removePartFiles(const User::Ptr& user,
                                              const std::vector<std::string>& paths) {
    if (user && !user->impersonate()) {
        QV_LOG_ERROR("Could not impersonate user %s to clean up part files.",
                     user->getUserName().c_str());
        mCounters.partFileFailures.fetch_add(paths.size(), std::memory_order_relaxed);
        (void)user->revertImpersonation();
        return;
    }
    for (const std::string& path : paths)
        removePartFile(path);
    // The same thread runs every job, so without this the next one would still act as this user.
    if (user)
        (void)user->revertImpersonation();
}

// The name is resolved within the open directory only. With flags 0 a link is removed itself
// rather than its target, and a directory is not removed at all.
int ReceiverLifetimeManager::unlinkFile(int dirfd, const char* name) {
    return mUnlink ? mUnlink(dirfd, name) : ::unlinkat(dirfd, name, 0);
}

// Opens the parent without following links and deletes the bare name in it, so the path is not
// resolved a second time. Any error is counted as a failure, even when the file was already gone.
void ReceiverLifetimeManager::removePartFile(const std::string& path) {
    const fs::path file(path);
    const std::string name = file.filename().string();
    const fs::path parent = file.parent_path();

    int error = 0;
    {
        const Fd dir(openDirectoryNoFollow(parent.empty() ? std::string(".") : parent.string()));
        if (dir.get() < 0) {
            error = errno;
        } else {
            for (u32 attempt = 0;; ++attempt) {
                if (unlinkFile(dir.get(), name.c_str()) == 0) {
                    error = 0;
                    break;
                }
                error = errno;
                // Only a busy file is worth waiting for. The first try is attempt 0, so there are
                // at most BUSY_RETRIES + 1 tries, and other errors end the loop at once.
                if (error != ETXTBSY || attempt >= BUSY_RETRIES)
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(mBusyRetryDelay));
            }
        }
    }
    if (error != 0) {
        QV_LOG_DEBUG_INFO("Failed to cleanup file %s Error Code : %ul", path.c_str(),
                          static_cast<unsigned>(error));
        mCounters.partFileFailures.fetch_add(1, std::memory_order_relaxed);
    } else {
        mCounters.partFilesRemoved.fetch_add(1, std::memory_order_relaxed);
    }

    // The part-file directory goes with its last file; AT_REMOVEDIR neither follows a link in
    // its place nor removes a directory that still holds something.
    const std::string parentName = parent.filename().string();
    // The marker keeps ordinary destination directories from being removed when they happen to be
    // empty. The removal is tried after each file: with three files in the directory the first two
    // tries fail because it is not empty, and the third succeeds. Its result is ignored for that
    // reason.
    if (parentName.find(PART_MARKER) != std::string::npos) {
        const fs::path grandParent = parent.parent_path();
        const Fd dir(openDirectoryNoFollow(grandParent.empty() ? std::string(".")
                                                                : grandParent.string()));
        if (dir.get() >= 0)
            (void)::unlinkat(dir.get(), parentName.c_str(), AT_REMOVEDIR);
    }
}

// Removes the token mapping together with the entry, so no token is left pointing to a list that
// is gone. It takes mIndexLock itself, so callers must not hold it.
void ReceiverLifetimeManager::forgetIndexEntry(const std::string& transferId) {
    w4::MutexLock lock(mIndexLock);
    auto it = mIndex.find(transferId);
    if (it == mIndex.end())
        return;
    if (!it->second.token.empty())
        mTokens.erase(it->second.token);
    mIndex.erase(it);
}

// Applies to lists in memory only. The loop ends because cleanupFileList erases the record on each
// call when it gets no pinger, whether or not the files could be deleted.
Response ReceiverLifetimeManager::removeAllPartFiles() {
    if (isPersistent())
        return Response();
    QV_LOG_DEBUG_INFO("Removing all incomplete part files.");
    while (!mLists.empty()) {
        const std::string id = mLists.begin()->first;  // the clean-up erases the key
        (void)cleanupFileList(id, nullptr);
    }
    // Taken only after the loop, since each clean-up locks the index itself. The clear then drops
    // entries that have no list in memory.
    w4::MutexLock lock(mIndexLock);
    mIndex.clear();
    mTokens.clear();
    return Response();
}

// ---- SessionPartFileLists ----

SessionPartFileLists::SessionPartFileLists(ReceiverLifetimeManager* manager,
                                           const SenderIdentity& sender,
                                           const std::string& destinationPath)
    : mManager(manager), mSender(sender), mDestinationPath(destinationPath) {}

// The list id goes in as the manager's token, which is how removeFileListAsync can later find the
// transfer by the list id alone. Without a manager both calls do nothing, so a session needs no
// check of its own.
void SessionPartFileLists::saveFileListAsync(const std::string& listId, const User::Ptr& user,
                                             const std::string& transferId,
                                             std::vector<std::string> paths) {
    if (mManager)
        mManager->saveFileListAsync(transferId, listId, mSender, user, mDestinationPath,
                                    std::move(paths));
}

void SessionPartFileLists::removeFileListAsync(const std::string& listId) {
    if (mManager)
        mManager->removeFileListAsync(listId);
}

} // namespace vq

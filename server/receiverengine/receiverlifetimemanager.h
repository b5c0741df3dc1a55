// vq::ReceiverLifetimeManager: remembers, per received transfer, which part files were created
// and for whom, so that the part files of a transfer that never completes can be removed: when
// the sending server reports the transfer failed (a kind-1 ping), or, without a persistent
// state directory, when the receiver stops.
//
// Lists are keyed by transfer id. With a state directory each list is one file
// "<dir>/incoming/<first two characters of the id>/<id>.json", written through the state-file
// writer (owner-only, atomic):
//   "files"     [text]  the part file paths, newest save first
//   "userName"  text    the transfer's user; only when that user was logged on
//   "userId"    text    the user's SID; with "userName"
//   "time"      u64     wall-clock microseconds of the last save
//   "token"     text    the manifest's clean-up token the create-files task names the list by
//   "source"    text    the sender that recorded it (SenderIdentity::toText)
// Without a directory the lists live in memory and are lost (or, when asked, removed) at stop.
//
// A kind-1 ping removes part files only when the id is an object id, the list exists and the
// pinging sender is the one that recorded it; part files are deleted without following a
// symbolic link anywhere in their path.
//
// Threads: every list operation is a job on the "recv lifetime" processor (one worker), so the
// lists and files are touched by that thread only. The Async calls and the counters may be used
// from any thread; init, start and stop belong to the owning receiver's thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/netaddress.h"
#include "arch/types.h"
#include "server/files/createfilestask.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/response.h"
#include "server/users/user.h"

namespace vq {

// Who sent a datagram, as far as the receiver can tell a sender again: the peer key of the
// secure channel, else (plain socket) the IPv4 address. The port is left out on purpose: it
// changes when the sending server restarts.
struct SenderIdentity {
    std::string peerKey;  // the secure channel's peer key text; empty on a plain socket
    u32 ipv4 = 0;         // host order

    static SenderIdentity of(const std::string& peerKey, const NetAddress& address);

    // Same non-empty peer key, or both without a key and the same (set) address.
    bool sameSender(const SenderIdentity& other) const;
    bool isKnown() const { return !peerKey.empty() || ipv4 != 0; }

    // "key:<peer key text>" or "ipv4:<a.b.c.d>"; "" for an unknown sender.
    std::string toText() const;
    // The inverse of toText; false (out cleared) for any other text.
    [[nodiscard]] static bool fromText(const std::string& text, SenderIdentity* out);
};

class ReceiverLifetimeManager {
public:
    static constexpr const char* LIST_DIRECTORY = "incoming";
    static constexpr const char* PROCESSOR_NAME = "recv lifetime";
    static constexpr const char* PART_MARKER = ".qorpart_";
    // A part file still in use (ETXTBSY, the nearest Linux has to "in use by another process")
    // is retried this often, this many times.
    static constexpr u32 BUSY_RETRIES = 20;
    static constexpr u64 BUSY_RETRY_DELAY_MICROS = 5000000;

    // What tests and diagnostics count.
    struct Counters {
        std::atomic<u64> jobsQueued{0};
        std::atomic<u64> jobsRun{0};
        std::atomic<u64> partFilesRemoved{0};
        std::atomic<u64> partFileFailures{0};
        // Kind-1 clean-ups refused before anything is queued: an id that cannot name a list, an
        // id without a list, a list another sender recorded.
        std::atomic<u64> cleanupsRefusedId{0};
        std::atomic<u64> cleanupsRefusedUnknown{0};
        std::atomic<u64> cleanupsRefusedSender{0};
    };

    ReceiverLifetimeManager();
    // Stops like stop().
    ~ReceiverLifetimeManager();
    ReceiverLifetimeManager(const ReceiverLifetimeManager&) = delete;
    ReceiverLifetimeManager& operator=(const ReceiverLifetimeManager&) = delete;

    // Chooses the mode: an empty directory keeps the lists in memory (removeAtStop then says
    // whether stop removes their part files); otherwise the lists go under
    // "<directory>/incoming", made here ("Failed to create directory <path>", code 10).
    Response init(const std::string& directory, bool removeAtStop);
    // Starts the "recv lifetime" worker; the receiver calls it after init succeeded.
    [[nodiscard]] bool start();
    // With remove-at-stop, runs the removal of every listed part file and waits for it; then
    // stops the worker (jobs not yet run are dropped).
    void stop();

    // Queue a job and return at once; nothing is queued when the processor is not started.
    // Records `files` under the transfer id (merged with an earlier list of that id). An id
    // that is not an object id (it names the list file) does nothing.
    void saveFileListAsync(const std::string& transferId, const std::string& token,
                           const SenderIdentity& sender, const User::Ptr& user,
                           const std::string& path, std::vector<std::string> files);
    // The part files are final: forget the list named by the clean-up token of an earlier
    // save, or by its transfer id.
    void removeFileListAsync(const std::string& tokenOrTransferId);
    // The sender reports the transfer failed: remove its part files and the list, when the
    // list was recorded by `pinger`. False, nothing queued, for an id that is not an object id,
    // names no list, or names one that another sender recorded.
    bool cleanupFileListAsync(const std::string& transferId, const SenderIdentity& pinger);

    bool isPersistent() const { return !mDirectory.empty(); }
    const boost::filesystem::path& listDirectory() const { return mDirectory; }
    boost::filesystem::path listFilePath(const std::string& transferId) const;
    const Counters& counters() const { return mCounters; }
    // True once init met a list file it could not use.
    bool unreadableStateAtStart() const { return mUnreadableStateAtStart.load(); }

    // Tests: the wait between attempts on a busy part file, and the unlink the deletions use
    // (same contract as unlinkat(dirfd, name, 0): 0 or -1 with errno).
    void setBusyRetryDelayForTest(u64 micros) { mBusyRetryDelay = micros; }
    void setUnlinkForTest(std::function<int(int dirfd, const char* name)> unlink);
    // Tests, process-wide: behave as on a kernel without openat2 (the component walk).
    static void setOpenat2UnavailableForTest(bool unavailable);

private:
    struct FileListRecord {
        std::vector<std::string> files;
        User::Ptr user;
        std::string path;
        u64 time = 0;
        std::string token;
        SenderIdentity source;
    };
    // What the callers' threads know of the lists, so that a peer's ping queues nothing for
    // a list it may not clean: filled at init from the stored lists and as saves are queued.
    struct IndexEntry {
        SenderIdentity source;
        std::string token;
    };
    struct SaveRequest {
        std::string transferId;
        std::string token;
        SenderIdentity sender;
        User::Ptr user;
        std::string path;
        std::vector<std::string> files;
    };

    void queue(std::function<Response()> job);
    // Takes the request's files (the in-memory record keeps them).
    Response writeFileList(SaveRequest& request);
    Response deleteFileList(const std::string& transferId);
    void loadIndex();
    // The list is gone: a later ping for it queues nothing.
    void forgetIndexEntry(const std::string& transferId);
    Response cleanupFileList(const std::string& transferId, const SenderIdentity* pinger);
    void removePartFiles(const User::Ptr& user, const std::vector<std::string>& paths);
    void removePartFile(const std::string& path);
    Response removeAllPartFiles();
    int unlinkFile(int dirfd, const char* name);

    RequestProcessor mProcessor;
    std::map<std::string, FileListRecord> mLists;   // in-memory mode
    mutable w4::Mutex mIndexLock;
    std::map<std::string, IndexEntry> mIndex;       // transfer id -> list; guarded by mIndexLock
    std::map<std::string, std::string> mTokens;     // clean-up token -> transfer id; likewise
    bool mRemoveAtStop = false;
    boost::filesystem::path mDirectory;             // empty: in-memory mode
    u64 mBusyRetryDelay = BUSY_RETRY_DELAY_MICROS;
    std::function<int(int, const char*)> mUnlink;
    Counters mCounters;
    std::atomic<bool> mUnreadableStateAtStart{false};
};

// The part-file lists one receiver session gives its file manager: the create-files task's
// calls, with the session's sender and destination path added. The session sets both before
// the task starts; the task's thread then only reads them. Does not own the manager.
class SessionPartFileLists final : public PartFileLists {
public:
    SessionPartFileLists(ReceiverLifetimeManager* manager, const SenderIdentity& sender,
                         const std::string& destinationPath = std::string());
    SessionPartFileLists(const SessionPartFileLists&) = delete;
    SessionPartFileLists& operator=(const SessionPartFileLists&) = delete;

    void setSender(const SenderIdentity& sender) { mSender = sender; }
    void setDestinationPath(const std::string& path) { mDestinationPath = path; }
    const SenderIdentity& sender() const { return mSender; }

    // listId is the manifest's clean-up token.
    void saveFileListAsync(const std::string& listId, const User::Ptr& user,
                           const std::string& transferId,
                           std::vector<std::string> paths) override;
    void removeFileListAsync(const std::string& listId) override;

private:
    ReceiverLifetimeManager* const mManager;
    SenderIdentity mSender;
    std::string mDestinationPath;
};

} // namespace vq

// vq::ManifestManager: the store of the manifests clients make through the API. For each one it
// keeps the owner, the state of its collection, the collected file lists with their totals,
// the user data, and how many transfers and download tokens use it; it decides who may see a
// manifest, runs the collection as a queued request, removes old unreferenced manifests and
// persists the ones in use.
//
// Files, under "<state dir>/manifests" (each written with writeJsonFile: owner-only, atomic):
//   "manifests.json"   {"manifests": [entry, ...]} in id order, one entry per complete manifest
//                      with references; entry members in this order:
//                        "userName"      string   owner name
//                        "userId"        string   owner SID text ("" when unknown)
//                        "tokenSession"  {"token", "session"} of the creator's token login
//                        "manifestId"    string   32 hex digits
//                        "userData"      {string: string}
//                        "state"         u32      always 1 when written
//                        "totalSize"     u64      bytes of all entries
//                        "totalFiles"    u64      entries of both lists
//   "<id[0..2]>/<id>.json"  the manifest's file lists (writeFileLists, manifestformats.h)
// The index never names a manifest whose file-list file was not written first: a failed write
// ends the save before the index, and the records that were not written stay dirty.
//
// Threads: every method may be called from any thread. mMutex guards both maps, the records'
// user data, references, last use and dirty fields; it is never held while a file is read or
// written. Saves are serialised by a lock of their own (mSaveMutex, taken before mMutex). A
// record's collection fields (status, error, files, totals) are written once by the collection
// body without the lock, then `done` is stored with release order; readers load `done` with
// acquire order first and read those fields only when it is not 0. The token store calls the
// callbacks below while holding its own lock: its lock comes before mMutex.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/intrusive_ptr.hpp>

#include "arch/thread.h"
#include "arch/types.h"
#include "arch/winsid.h"
#include "server/framework/request.h"
#include "server/framework/response.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/id.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

namespace vq {

class ManifestManager {
public:
    static constexpr const char* MANIFESTS_DIRECTORY = "manifests";
    static constexpr const char* INDEX_FILE = "manifests.json";

    enum Status : u32 {
        Status_Pending = 0,
        Status_Complete = 1,
        Status_Error = 2,
    };
    // How getManifest checks a token user.
    enum AccessMode : u32 {
        Access_Normal = 0,         // the creator's token session must match
        Access_DownloadToken = 1,  // the caller's download token names this manifest
    };

    // One manifest, shared with callers through boost::intrusive_ptr; it stays valid after the
    // store dropped it.
    struct ManifestRecord {
        std::atomic<u32> count{0};
        std::map<std::string, std::string> userData;  // under the store's lock
        std::string ownerName;
        w4::WinSID ownerSid;                           // empty when unknown
        SharedTokenSessionId tokenSession;             // empty for a password login
        std::string manifestId;
        // 0 while collected, then the status; stored last (release), read first (acquire).
        std::atomic<u32> done{0};
        u32 status = Status_Pending;
        std::string errorMessage;
        ManifestMaker::FileLists files;
        u64 totalSize = 0;
        u64 totalFiles = 0;
        // Under the store's lock.
        u32 references = 0;
        u64 lastUse = 0;         // monotonic microseconds
        u8 dirty = 1;            // the file-list file and the index must be written again
        u32 changeCount = 0;     // bumped with every dirty mark, so a save clears only its own

        u32 doneState() const { return done.load(std::memory_order_acquire); }
    };
    using RecordPtr = boost::intrusive_ptr<ManifestRecord>;

    struct OwnerEntry {
        std::string manifestId;
        SharedTokenSessionId tokenSession;
    };

    // instanceValue: the id prefix of this run, bit 0 clear.
    explicit ManifestManager(u64 instanceValue);
    ~ManifestManager();
    ManifestManager(const ManifestManager&) = delete;
    ManifestManager& operator=(const ManifestManager&) = delete;

    // Loads "<stateDirectory>/manifests"; an empty directory keeps everything in memory only.
    // Always success; a load that fails is logged and start-up goes on.
    Response init(const std::string& stateDirectory);

    // Registers a new pending manifest for the user. With `queued`, fills it with fresh request
    // data and the collection body, which the caller posts on its request processor; the body
    // runs impersonated as the user and leaves the thread's identity as it found it.
    Response createManifest(const User::Ptr& user,
                            const std::vector<ManifestMaker::SourceMapping>& mappings,
                            const std::vector<ManifestMaker::SourceEntry>& entries,
                            u32 symlinkOptions, std::string* manifestId, u32 manifestFlags,
                            QueuedRequest* queued);
    Response getManifest(const User::Ptr& user, const std::string& id, RecordPtr& out, u32 mode,
                         bool acquire);
    Response acquireManifest(const std::string& id);
    // Success also when the references were 0 already (nothing changes then).
    Response releaseManifest(const std::string& id);
    Response deleteManifest(const User::Ptr& user, const std::string& id);
    // Appends the ids the user may list.
    Response listManifestIds(const User::Ptr& user, std::vector<std::string>& ids);
    Response updateUserData(const User::Ptr& user, const std::string& id, const std::string& key,
                            const std::string& value, RecordPtr& out);
    Response deleteUserData(const User::Ptr& user, const std::string& id, const std::string& key,
                            RecordPtr& out);
    // The record's user data as it stands now; the API writes records from other threads
    // than the ones that change it.
    std::map<std::string, std::string> copyUserData(const ManifestRecord& record);

    // Removes finished, unreferenced manifests unused for more than maxAgeSeconds (all of them
    // with force); whether any went. A manifest still being collected is never removed.
    bool garbageCollect(u32 maxAgeSeconds, bool force);
    // Writes what changed; false when a file could not be written (a later save tries again).
    bool save();

    // From now on nothing is removed for want of references: no garbage collection, and the
    // save keeps every complete manifest in the index. For a start at which a state file that
    // may name manifests (transfers, tokens, receivers) could not be used.
    void keepUnreferenced() { mKeepUnreferenced.store(true); }
    bool keepsUnreferenced() const { return mKeepUnreferenced.load(); }
    // True when init kept the index or a manifest's file aside.
    bool unreadableStateAtStart() const { return mUnreadableStateAtStart.load(); }

    // Wranglers see everything; others only their own manifests, and a token user in mode 0
    // only those of its own token session. A refusal is notFoundResponse.
    Response checkAccess(const User::Ptr& user, const ManifestRecord& record, u32 mode) const;
    static Response notFoundResponse(const std::string& id);

    // For the token store: the acquire it calls at its load, the release it calls when a token
    // goes (with an empty id for an API token, which is ignored).
    SharedTokenManager::ManifestCallback tokenAcquireCallback();
    SharedTokenManager::ManifestCallback tokenReleaseCallback();

private:
    // Empty SIDs first, then SID order, so that the multimap has a strict order.
    struct SidLess {
        bool operator()(const w4::WinSID& a, const w4::WinSID& b) const;
    };
    using OwnerIndex = std::multimap<w4::WinSID, OwnerEntry, SidLess>;

    static RequestHandlerResult collectFiles(
        const User::Ptr& user, const RecordPtr& record,
        const std::vector<ManifestMaker::SourceMapping>& mappings,
        const std::vector<ManifestMaker::SourceEntry>& entries, u32 symlinkOptions,
        u32 manifestFlags);
    // The caller holds mMutex.
    [[nodiscard]] bool insertRecord(const RecordPtr& record);
    void removeRecord(const std::string& id);
    void acquireRecord(ManifestRecord& record);
    static void markDirty(ManifestRecord& record);
    // A JsonFileResult code. An entry or file list that does not read is skipped and the
    // rest loaded; any such file is kept aside.
    u32 load(const boost::filesystem::path& directory);
    [[nodiscard]] bool loadFileList(ManifestRecord& record);
    // keepStateFileAside, and from then on nothing goes for want of references.
    bool keepAside(const boost::filesystem::path& path, const std::string& why);
    boost::filesystem::path fileListPath(const std::string& id) const;

    const u64 mInstanceValue;
    std::atomic<u64> mNextSequence{0};
    std::map<std::string, RecordPtr> mRecords;
    OwnerIndex mOwners;
    w4::Mutex mMutex;
    boost::filesystem::path mDirectory;
    // Ids named by the index file last written (or loaded); only save and load use it.
    std::set<std::string> mSavedIds;
    // The index was kept aside: the next save writes it even when nothing changed.
    bool mIndexMustBeWritten = false;
    w4::Mutex mSaveMutex;
    std::atomic<bool> mKeepUnreferenced{false};
    std::atomic<bool> mUnreadableStateAtStart{false};
};

inline void intrusive_ptr_add_ref(ManifestManager::ManifestRecord* r) {
    r->count.fetch_add(1, std::memory_order_relaxed);
}
inline void intrusive_ptr_release(ManifestManager::ManifestRecord* r) {
    if (r->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete r;
}

} // namespace vq

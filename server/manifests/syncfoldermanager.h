// vq::SyncFolderManager: the registry of local folders that remote servers watch (watch
// folders: any number of remote pairs, each pulling from or pushing to this server) or keep in
// step with (sync folders: one two-way pair, which may expire). Nothing is moved here; the
// registry records the pairings, answers whether one exists, and is saved in
// "syncfolder_state.json" of the persistent state directory. A process-wide index of the
// registered local paths lets directory listings mark sync folders (isSyncFolderPath).
//
// State file, one JSON object:
//
//   {"watchFolder": {
//      "<local user id>": {                    ascending byte order
//        "<local path>": {                     ascending byte order
//          "type": i32,                        0 watch folder, 1 sync folder
//          "userId": "...", "username": "...", "localPath": "...",
//          "watchFolders": {"<pair key, decimal u64>": PAIR, ...},   hash-map order
//          "syncFolder": PAIR}}}}
//   PAIR = {"direction": i32, "uid", "userId", "username", "path", "description" (strings),
//           "expiryTime": u64}
//
// Every key of an entry and of a pair is required on reading. The pair key is the 64-bit
// FNV-1a of uid, userId and path one after the other (w4::fnv1a64, sign-extended bytes):
// stored keys depend on that exact rule. Directions: 0 the remote pulls from this server, 1 it
// pushes to it, 2 two-way. Times are microseconds since 1970 (UTC); 0 never expires.
//
// Registry keys are the callers' local user ids (SID texts) and local paths (display strings).
//
// Threads: every method may be called from any thread. One lock guards the registry; the path
// index has its own, always taken after the registry's (isSyncFolderPath takes only the
// index's). The state file is written without the registry lock held.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/filesystem/path.hpp>

#include "arch/thread.h"
#include "arch/types.h"

namespace vq {

struct SyncFolderPair {
    i32 direction = 0;
    std::string uid;          // remote server uid
    std::string userId;       // remote user id
    std::string username;     // remote user name
    std::string path;         // remote folder
    std::string description;
    u64 expiryTime = 0;
};

// FNV-1a over uid, userId and path; the other fields do not enter it.
[[nodiscard]] u64 syncFolderPairKey(const SyncFolderPair& pair);

struct SyncFolderEntry {
    enum Type : i32 {
        Type_Watch = 0,
        Type_Sync = 1,
    };

    i32 type = Type_Watch;
    std::string userId;
    std::string username;
    std::string localPath;
    // A watch folder's pairs by pair key; empty for a sync folder.
    std::unordered_map<u64, SyncFolderPair> watchFolders{8};
    // A sync folder's one pair; all empty for a watch folder.
    SyncFolderPair syncFolder;
};

class SyncFolderManager {
public:
    static constexpr const char* STATE_FILE_NAME = "syncfolder_state.json";
    // Registering refuses a new folder once the registry holds this many.
    static constexpr size_t MAX_ENTRIES = 10000;

    // Local user id -> local path -> entry.
    using Folders = std::map<std::string, std::map<std::string, SyncFolderEntry>>;

    SyncFolderManager() = default;
    SyncFolderManager(const SyncFolderManager&) = delete;
    SyncFolderManager& operator=(const SyncFolderManager&) = delete;

    // Pair direction of a request: 2 with sync, else 0 with pull, else 1.
    static i32 requestDirection(bool pull, bool sync) { return sync ? 2 : (pull ? 0 : 1); }

    // Every operation that can fail answers false with the reason in `error` (some false
    // answers carry no reason); a false answer changes nothing.
    [[nodiscard]] bool registerSyncFolder(const std::string& localUserId,
                                          const std::string& localPath,
                                          const std::string& localUser,
                                          const std::string& remoteUid,
                                          const std::string& remoteUserId,
                                          const std::string& remoteUser,
                                          const std::string& remotePath,
                                          const std::string& description, u64 expiryTime,
                                          bool pull, bool sync, std::string& error);
    // A matching pair exists. checkUserWatch: the key alone decides, not the direction.
    [[nodiscard]] bool validateSyncFolder(const std::string& localUserId,
                                          const std::string& localPath,
                                          const std::string& remoteUid,
                                          const std::string& remoteUserId,
                                          const std::string& remotePath, bool pull, bool sync,
                                          bool checkUserWatch, std::string& error);
    // Sets the given fields of the matching pair (a sync folder's direction stays 2).
    [[nodiscard]] bool updateSyncFolder(const std::string& localUserId,
                                        const std::string& localPath,
                                        const std::string& remoteUid,
                                        const std::string& remoteUserId,
                                        const std::string& remotePath, bool pull, bool sync,
                                        std::string& error,
                                        std::optional<i32> newDirection,
                                        std::optional<std::string> newDescription,
                                        std::optional<u64> newExpiryTime);
    // Removes the pair (watch) or the folder (sync); true when there was nothing to remove.
    [[nodiscard]] bool unregisterSyncFolder(const std::string& localUserId,
                                            const std::string& localPath,
                                            const std::string& remoteUid,
                                            const std::string& remoteUserId,
                                            const std::string& remotePath, bool sync,
                                            std::string& error);
    // Removes every folder of that local user id. Always true.
    bool removeByToken(const std::string& localUserId);
    // Empties the registry.
    void reset();
    // Drops watch folders without pairs and expired sync folders; true when the registry has
    // unsaved changes.
    [[nodiscard]] bool garbageCollect();

    // Keeps the directory and loads; a failure is logged and start-up goes on.
    void initialize(const boost::filesystem::path& stateDirectory);
    // A JsonFileResult code. An empty state directory loads nothing (0).
    [[nodiscard]] u32 load();
    // Writes the file when something changed; a failure is logged and retried by the next save.
    void save();

    // True once a state file failed to load (it was kept aside).
    bool unreadableStateAtStart() const {
        w4::MutexLock lock(mMutex);
        return mUnreadableStateAtStart;
    }

    // Copy of the registry, for inspection.
    Folders folders() const;
    size_t entryCount() const;

private:
    // Under mMutex.
    SyncFolderEntry* findEntry(const std::string& localUserId, const std::string& localPath);
    size_t countEntries() const;
    // Moves a state file that failed to load aside, so that a save cannot replace it; false
    // while it stays in place. Takes mMutex itself; the move runs without it.
    [[nodiscard]] bool keepUnreadableFileAside();

    boost::filesystem::path mStateDirectory;
    mutable w4::Mutex mMutex;
    bool mChanged = false;
    bool mUnreadableFileInPlace = false;
    bool mUnreadableStateAtStart = false;
    Folders mFolders;
};

// Whether a registered folder of any user has exactly this local path (display string).
// Process-wide; any thread.
[[nodiscard]] bool isSyncFolderPath(const std::string& path);

} // namespace vq

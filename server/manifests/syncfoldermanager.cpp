/*
 * Keeps a registry of local folders connected to remote ones, grouped by local user and path, and
 * stores it as a JSON state file. An entry is either a sync folder with a single remote pair or a
 * watch folder with several pairs, found by a hash of the remote side. Changes set mChanged under
 * the registry lock; save() writes only when it is set. A process-wide path index mirrors the
 * registry, so that a path can be looked up without the manager. initialize() must run before
 * save() has a directory to write to, and a state file that did not load fully is moved aside
 * before it is overwritten.
 */
#include "server/manifests/syncfoldermanager.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/file.h"
#include "arch/fnv1a.h"
#include "arch/jsonfile.h"
#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"

namespace vq {

namespace {

// Never destroyed: listings may ask while the process exits.
struct PathIndex {
    // Guards paths. Where the registry lock is needed too, it is taken first.
    w4::Mutex mutex;
    // A multimap, because several local users may register the same path; each has an item of its
    // own.
    std::multimap<std::string, std::string> paths;  // local path -> local user id
};

PathIndex& pathIndex() {
    // Allocated once and never freed, so no destructor can run at exit while another thread still
    // looks up a path. The language makes the first call safe across threads.
    static PathIndex* index = new PathIndex;
    return *index;
}

// The index changes happen under the registry lock, so the index never disagrees with the
// registry once a change returns (lock order: registry, then index).
void indexAdd(const std::string& path, const std::string& userId) {
    PathIndex& index = pathIndex();
    w4::MutexLock lock(index.mutex);
    index.paths.emplace(path, userId);
}

// Takes out one item only, the one of this user. The path stays in the index as long as another
// user has it registered.
void indexRemove(const std::string& path, const std::string& userId) {
    PathIndex& index = pathIndex();
    w4::MutexLock lock(index.mutex);
    auto range = index.paths.equal_range(path);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == userId) {
            index.paths.erase(it);
            return;
        }
    }
}

// Builds a pair for a lookup. Only uid, userId and path enter the key, so user name, description
// and expiry time can stay at their defaults.
SyncFolderPair probe(i32 direction, const std::string& uid, const std::string& userId,
                     const std::string& path) {
    SyncFolderPair pair;
    pair.direction = direction;
    pair.uid = uid;
    pair.userId = userId;
    pair.path = path;
    return pair;
}

// The member names must match those in readPair(), which requires each of them: one dropped or
// renamed here makes the saved entries unreadable at the next start.
void writePair(w4::json::Writer& w, const SyncFolderPair& pair) {
    w << w4::json::StartObject << "direction" << pair.direction << "uid" << pair.uid << "userId"
      << pair.userId << "username" << pair.username << "path" << pair.path << "description"
      << pair.description << "expiryTime" << pair.expiryTime << w4::json::EndObject;
}

void requireMapping(const w4::JsonNode& node) {
    if (!node.isMapping())
        node.raiseError("Cannot store non-mapping value into a mapping type.",
                        w4::JsonNode::Runtime);
}

// The node is in throwing mode (a state file): each failure below throws.
void readPair(const w4::JsonNode& node, SyncFolderPair& pair) {
    requireMapping(node);
    (void)node.getRequired<i32>("direction", pair.direction);
    (void)node.getRequired<std::string>("uid", pair.uid);
    (void)node.getRequired<std::string>("userId", pair.userId);
    (void)node.getRequired<std::string>("username", pair.username);
    (void)node.getRequired<std::string>("path", pair.path);
    (void)node.getRequired<std::string>("description", pair.description);
    (void)node.getRequired<u64>("expiryTime", pair.expiryTime);
}

// Turns the decimal key text written by save() back into a number. Empty text, a character that is
// not a digit, and a value beyond 64 bits are refused through raiseError().
u64 parsePairKey(const w4::JsonNode& node, const std::string& text) {
    u64 value = 0;
    bool ok = !text.empty();
    for (char c : text) {
        // The overflow is tested before the multiplication. After 1844674407370955161 a digit 5
        // still passes and gives the largest 64-bit value; for a digit 6 the limit is
        // 1844674407370955160, so the text is refused.
        if (c < '0' || c > '9' || value > (~u64(0) - u64(c - '0')) / 10) {
            ok = false;
            break;
        }
        value = value * 10 + u64(c - '0');
    }
    if (!ok)
        node.raiseError("Invalid sync folder pair key: " + text, w4::JsonNode::Runtime);
    return value;
}

// Expects both "watchFolders" and "syncFolder" whatever the type, as save() writes both for every
// entry. A failure can leave the entry partly filled, so load() reads into a local and drops it.
void readEntry(const w4::JsonNode& node, SyncFolderEntry& entry) {
    requireMapping(node);
    (void)node.getRequired<i32>("type", entry.type);
    (void)node.getRequired<std::string>("userId", entry.userId);
    (void)node.getRequired<std::string>("username", entry.username);
    (void)node.getRequired<std::string>("localPath", entry.localPath);
    if (!node.requireKeys({"watchFolders", "syncFolder"}))
        return;
    const w4::JsonNode& watch = node["watchFolders"];
    requireMapping(watch);
    for (const auto& [keyText, child] : watch.keys()) {
        const u64 key = parsePairKey(watch, keyText);
        // The key is taken from the file and not computed again from the pair.
        readPair(*child, entry.watchFolders[key]);
    }
    readPair(node["syncFolder"], entry.syncFolder);
}

} // namespace

// Chains the hash over uid, userId and path, each result seeding the next. The direction is left
// out, so one remote folder has the same key for each direction. The keys are also stored in the
// state file: with another hash or order, pairs loaded from an older file would no longer be
// found.
u64 syncFolderPairKey(const SyncFolderPair& pair) {
    return w4::fnv1a64(pair.path, w4::fnv1a64(pair.userId, w4::fnv1a64(pair.uid)));
}

// The caller must hold mMutex and keep it while using the pointer, since another thread could
// otherwise remove the entry.
SyncFolderEntry* SyncFolderManager::findEntry(const std::string& localUserId,
                                              const std::string& localPath) {
    auto user = mFolders.find(localUserId);
    if (user == mFolders.end())
        return nullptr;
    auto entry = user->second.find(localPath);
    return entry == user->second.end() ? nullptr : &entry->second;
}

// Takes no lock: the caller must hold mMutex. Counts local folders, not remote pairs, so a watch
// folder with five pairs counts once.
size_t SyncFolderManager::countEntries() const {
    size_t count = 0;
    for (const auto& [user, entries] : mFolders)
        count += entries.size();
    return count;
}

// Creates the entry if the local folder is new; otherwise it can only add a further pair to a
// watch folder. A sync folder takes no second remote, and a watch folder cannot become a sync
// folder. On false, error holds the reason and nothing has changed.
bool SyncFolderManager::registerSyncFolder(const std::string& localUserId,
                                           const std::string& localPath,
                                           const std::string& localUser,
                                           const std::string& remoteUid,
                                           const std::string& remoteUserId,
                                           const std::string& remoteUser,
                                           const std::string& remotePath,
                                           const std::string& description, u64 expiryTime,
                                           bool pull, bool sync, std::string& error) {
    SyncFolderPair pair;
    pair.direction = requestDirection(pull, sync);
    pair.uid = remoteUid;
    pair.userId = remoteUserId;
    pair.username = remoteUser;
    pair.path = remotePath;
    pair.description = description;
    pair.expiryTime = expiryTime;
    const u64 key = syncFolderPairKey(pair);

    // The count and the insertion share one lock hold, so concurrent registrations cannot
    // pass the limit together.
    w4::MutexLock lock(mMutex);
    // Tested before the lookup, so at the limit a further pair for an existing watch folder is
    // refused as well.
    if (countEntries() >= MAX_ENTRIES) {
        error = "The server is not able to add more sync folders.";
        return false;
    }
    SyncFolderEntry* existing = findEntry(localUserId, localPath);
    if (!existing) {
        SyncFolderEntry entry;
        entry.userId = localUserId;
        entry.username = localUser;
        entry.localPath = localPath;
        if (sync) {
            entry.type = SyncFolderEntry::Type_Sync;
            entry.syncFolder = pair;
        } else {
            entry.type = SyncFolderEntry::Type_Watch;
            entry.watchFolders.emplace(key, pair);
        }
        mFolders[localUserId].emplace(localPath, std::move(entry));
        mChanged = true;
        // Only a new entry touches the index. A pair added to an existing watch folder changes
        // nothing there, as the path is already listed for this user.
        indexAdd(localPath, localUserId);
        return true;
    }
    if (existing->type == SyncFolderEntry::Type_Sync) {
        error = sync ? "Cannot add remote sync folder to an existing sync folder."
                     : "Cannot add remote watch folder to an existing sync folder.";
        return false;
    }
    if (sync) {
        error = "Cannot add remote sync folder to an existing watch folder.";
        return false;
    }
    // Since the direction is not part of the key, the same remote folder cannot be connected a
    // second time with another direction.
    auto found = existing->watchFolders.find(key);
    if (found != existing->watchFolders.end()) {
        error = "Remote folder has already connected to this watch folder on user: " +
                found->second.username;
        return false;
    }
    existing->watchFolders.emplace(key, pair);
    mChanged = true;
    return true;
}

// Tells whether this remote folder is connected to the local one. A plain miss returns false and
// leaves error untouched; error is set only if the request and the entry are of different types.
bool SyncFolderManager::validateSyncFolder(const std::string& localUserId,
                                           const std::string& localPath,
                                           const std::string& remoteUid,
                                           const std::string& remoteUserId,
                                           const std::string& remotePath, bool pull, bool sync,
                                           bool checkUserWatch, std::string& error) {
    const i32 direction = requestDirection(pull, sync);
    const u64 key = syncFolderPairKey(probe(direction, remoteUid, remoteUserId, remotePath));
    w4::MutexLock lock(mMutex);
    const SyncFolderEntry* entry = findEntry(localUserId, localPath);
    if (!entry)
        return false;
    // Direction 2 is the two-way direction of a sync folder; other values belong to watch folders.
    if (entry->type == SyncFolderEntry::Type_Sync && direction != 2) {
        error = "Cannot validate remote watch folder from an existing sync folder.";
        return false;
    }
    if (entry->type == SyncFolderEntry::Type_Watch && direction == 2) {
        error = "Cannot validate remote sync folder from an existing watch folder.";
        return false;
    }
    if (sync) {
        // A sync entry has a single pair outside the map, so its key is computed and compared
        // directly.
        if (syncFolderPairKey(entry->syncFolder) != key)
            return false;
        return checkUserWatch || entry->syncFolder.direction == 2;
    }
    auto found = entry->watchFolders.find(key);
    if (found == entry->watchFolders.end())
        return false;
    // With checkUserWatch the match of the key is enough and the direction is not compared.
    return checkUserWatch || found->second.direction == direction;
}

// Finds the pair by key and by its present direction, then changes only the values that were
// passed. An absent optional leaves its field alone, while an empty description or an expiry time
// of 0 is stored as a value.
bool SyncFolderManager::updateSyncFolder(const std::string& localUserId,
                                         const std::string& localPath,
                                         const std::string& remoteUid,
                                         const std::string& remoteUserId,
                                         const std::string& remotePath, bool pull, bool sync,
                                         std::string& error, std::optional<i32> newDirection,
                                         std::optional<std::string> newDescription,
                                         std::optional<u64> newExpiryTime) {
    static const char* const NOT_FOUND = "Cannot find the matching sync folder to update.";
    const i32 direction = requestDirection(pull, sync);
    const u64 key = syncFolderPairKey(probe(direction, remoteUid, remoteUserId, remotePath));
    w4::MutexLock lock(mMutex);
    SyncFolderEntry* entry = findEntry(localUserId, localPath);
    if (!entry) {
        error = NOT_FOUND;
        return false;
    }
    // Points into the registry, so it is used only under the lock taken above.
    SyncFolderPair* pair = nullptr;
    if (sync) {
        if (entry->syncFolder.direction == direction && syncFolderPairKey(entry->syncFolder) == key)
            pair = &entry->syncFolder;
        // A sync folder stays two-way.
        newDirection.reset();
    } else {
        auto found = entry->watchFolders.find(key);
        if (found != entry->watchFolders.end() && found->second.direction == direction)
            pair = &found->second;
    }
    if (!pair) {
        error = NOT_FOUND;
        return false;
    }
    // The pair keeps its key: the direction does not enter it.
    if (newDirection) {
        pair->direction = *newDirection;
        mChanged = true;
    }
    if (newDescription) {
        pair->description = std::move(*newDescription);
        mChanged = true;
    }
    if (newExpiryTime) {
        pair->expiryTime = *newExpiryTime;
        mChanged = true;
    }
    return true;
}

// Removing something that is not registered counts as success, so a repeated call does no harm.
// Only a request of the wrong type for the entry returns false.
bool SyncFolderManager::unregisterSyncFolder(const std::string& localUserId,
                                             const std::string& localPath,
                                             const std::string& remoteUid,
                                             const std::string& remoteUserId,
                                             const std::string& remotePath, bool sync,
                                             std::string& error) {
    // The value does not affect the lookup, since the direction is not part of the key: a watch
    // pair is found whichever direction it was registered with.
    const i32 direction = sync ? 2 : 0;
    const u64 key = syncFolderPairKey(probe(direction, remoteUid, remoteUserId, remotePath));
    w4::MutexLock lock(mMutex);
    auto user = mFolders.find(localUserId);
    if (user == mFolders.end())
        return true;
    auto& entries = user->second;
    auto entry = entries.find(localPath);
    if (entry != entries.end()) {
        SyncFolderEntry& e = entry->second;
        if (e.type == SyncFolderEntry::Type_Sync && !sync) {
            error = "Cannot remove remote watch folder from an existing sync folder.";
            return false;
        }
        if (e.type == SyncFolderEntry::Type_Watch && sync) {
            error = "Cannot remove remote sync folder from an existing watch folder.";
            return false;
        }
        // A sync folder goes as a whole. A watch folder loses the one pair and goes only when that
        // was its last: with two pairs the first call keeps the entry and the second removes it.
        bool removeEntry = sync;
        if (!sync) {
            if (e.watchFolders.erase(key) != 0)
                mChanged = true;
            removeEntry = e.watchFolders.empty();
        }
        if (removeEntry) {
            entries.erase(entry);
            mChanged = true;
            // Uses the caller's path, as the entry and its key no longer exist here.
            indexRemove(localPath, localUserId);
        }
    }
    // Users without folders are not kept. This is also what makes findEntry() and the saved file
    // free of empty groups.
    if (entries.empty()) {
        mFolders.erase(user);
        mChanged = true;
    }
    return true;
}

// Drops all folders of one local user; the argument is compared as a user id. An unknown user is a
// success and does not set mChanged.
bool SyncFolderManager::removeByToken(const std::string& localUserId) {
    w4::MutexLock lock(mMutex);
    auto user = mFolders.find(localUserId);
    if (user == mFolders.end())
        return true;
    mFolders.erase(user);
    mChanged = true;
    PathIndex& index = pathIndex();
    w4::MutexLock indexLock(index.mutex);
    // The index is ordered by path, so finding a user's items takes a walk over the whole of it.
    // erase() returns the next item, which keeps the loop valid.
    for (auto it = index.paths.begin(); it != index.paths.end();) {
        if (it->second == localUserId)
            it = index.paths.erase(it);
        else
            ++it;
    }
    return true;
}

void SyncFolderManager::reset() {
    w4::MutexLock lock(mMutex);
    mFolders.clear();
    // Set even if the registry was empty already, so the next save writes the empty state to the
    // file.
    mChanged = true;
    PathIndex& index = pathIndex();
    w4::MutexLock indexLock(index.mutex);
    index.paths.clear();
}

// Removes watch folders without pairs and sync folders past their expiry time, then users left
// without folders. The result is mChanged itself, so it is also true if an earlier change has not
// been saved yet.
bool SyncFolderManager::garbageCollect() {
    // Expiry times are compared with this value and so are in microseconds. An expiry time of 0
    // means no expiry, and one equal to now is still kept.
    const u64 now = w4::wallClockMicros();
    w4::MutexLock lock(mMutex);
    for (auto user = mFolders.begin(); user != mFolders.end();) {
        auto& entries = user->second;
        for (auto entry = entries.begin(); entry != entries.end();) {
            const SyncFolderEntry& e = entry->second;
            // Watch pairs carry an expiry time that nothing examines.
            const bool remove =
                (e.type == SyncFolderEntry::Type_Watch && e.watchFolders.empty()) ||
                (e.type == SyncFolderEntry::Type_Sync && e.syncFolder.expiryTime != 0 &&
                 e.syncFolder.expiryTime < now);
            if (remove) {
                // Must come before the erase, because both arguments refer to keys in the
                // registry.
                indexRemove(entry->first, user->first);
                entry = entries.erase(entry);
                mChanged = true;
            } else {
                ++entry;
            }
        }
        if (entries.empty()) {
            user = mFolders.erase(user);
            mChanged = true;
        } else {
            ++user;
        }
    }
    return mChanged;
}

void SyncFolderManager::initialize(const boost::filesystem::path& stateDirectory) {
    {
        w4::MutexLock lock(mMutex);
        mStateDirectory = stateDirectory;
    }
    // Called after the lock above is released, since load() takes mMutex itself.
    const u32 result = load();
    if (result != JsonFileResult_Success)
        QV_LOG_ERROR("Failed to load sync folders: %s", jsonFileResultText(result));
    // Aside at once, not at the first save: the start's log names the kept file.
    (void)keepUnreadableFileAside();
}

// Replaces the registry with the content of the state file and rebuilds the path index from it.
// The file is read and parsed without the lock. Damage to the outer structure gives up the load,
// while a damaged entry is skipped and turns the result into Incomplete.
u32 SyncFolderManager::load() {
    boost::filesystem::path directory;
    {
        w4::MutexLock lock(mMutex);
        directory = mStateDirectory;
    }
    // Without a state directory the registry lives in memory only; save() returns early in the
    // same case.
    if (directory.empty())
        return JsonFileResult_Success;
    u32 result = JsonFileResult_Success;
    try {
        w4::JsonReader reader(true);
        result = readJsonFile(directory / STATE_FILE_NAME, reader);
        if (result == JsonFileResult_Success) {
            const w4::JsonNode& root = reader.root();
            requireMapping(root);
            if (!root.requireKeys({"watchFolder"}))
                throw std::runtime_error("watchFolder");
            const w4::JsonNode& all = root["watchFolder"];
            requireMapping(all);
            w4::MutexLock lock(mMutex);
            // Cleared only after the outer structure has been checked, so a file that fails there
            // leaves the registry as it was.
            mFolders.clear();
            // An entry that does not read costs only itself; the file is kept aside all the same.
            bool entryLost = false;
            for (const auto& [userId, userNode] : all.keys()) {
                if (!userNode->isMapping()) {
                    QV_LOG_ERROR("Failed to load the sync folders of %s: not a mapping",
                                 userId.c_str());
                    entryLost = true;
                    continue;
                }
                for (const auto& [path, entryNode] : userNode->keys()) {
                    SyncFolderEntry entry;
                    try {
                        readEntry(*entryNode, entry);
                    } catch (const std::exception& e) {
                        QV_LOG_ERROR("Failed to load sync folder %s: %s", path.c_str(), e.what());
                        entryLost = true;
                        continue;
                    }
                    // Filed under the keys of the JSON mappings, not under the userId and
                    // localPath stored inside the entry. A user whose entries were all skipped
                    // gets no group.
                    mFolders[userId].emplace(path, std::move(entry));
                }
            }
            if (entryLost)
                result = JsonFileResult_Incomplete;
            // With the file kept aside, what did load is written under its name at the next save.
            mChanged = entryLost;
            // Rebuilt while the registry lock is still held, so no change can slip in between the
            // registry and its index.
            PathIndex& index = pathIndex();
            w4::MutexLock indexLock(index.mutex);
            index.paths.clear();
            for (const auto& [userId, entries] : mFolders)
                for (const auto& [path, entry] : entries)
                    index.paths.emplace(path, userId);
        }
    } catch (const boost::system::system_error&) {
        result = JsonFileResult_IoError;
    } catch (const std::exception&) {
        result = JsonFileResult_Incomplete;
    }
    // A file that was not found is left out, as there is nothing to keep aside.
    if (result != JsonFileResult_Success && result != JsonFileResult_NotFound) {
        // The registry no longer holds everything the file does: the file must outlive the
        // next save.
        w4::MutexLock lock(mMutex);
        mUnreadableFileInPlace = true;
        // Stays set after the file has been moved, whereas keepUnreadableFileAside() resets the
        // other flag.
        mUnreadableStateAtStart = true;
    }
    return result;
}

// Returns true if there is nothing to move or the move worked. The file work is done without the
// lock. If it fails, the flag stays set and the next save tries again.
bool SyncFolderManager::keepUnreadableFileAside() {
    std::string path;
    {
        w4::MutexLock lock(mMutex);
        if (!mUnreadableFileInPlace)
            return true;
        path = (mStateDirectory / STATE_FILE_NAME).string();
    }
    if (!keepStateFileAside(path, "Failed to load sync folders"))
        return false;
    w4::MutexLock lock(mMutex);
    mUnreadableFileInPlace = false;
    return true;
}

// Writes the registry if it has changed. The text is built in memory under the lock and written to
// disk without it, so slow storage does not block the other methods. Each way of failing leaves
// mChanged set, so a later call tries again.
void SyncFolderManager::save() {
    boost::filesystem::path directory;
    {
        w4::MutexLock lock(mMutex);
        if (mStateDirectory.empty() || !mChanged)
            return;
        directory = mStateDirectory;
    }
    try {
        boost::system::error_code ec;
        // The error code is not examined; whether the directory exists afterwards is what counts,
        // and the next line tests that.
        boost::filesystem::create_directories(directory, ec);
        if (!boost::filesystem::is_directory(directory, ec)) {
            QV_LOG_ERROR("Sync folder could not be serialized: Cannot create directory");
            return;
        }
        // Has to succeed before the write below, which would otherwise replace the only copy of
        // the entries that did not load.
        if (!keepUnreadableFileAside())
            return;
        w4::json::Writer w;
        {
            w4::MutexLock lock(mMutex);
            w << w4::json::StartObject << "watchFolder" << w4::json::StartObject;
            for (const auto& [userId, entries] : mFolders) {
                w << userId << w4::json::StartObject;
                for (const auto& [path, e] : entries) {
                    w << path << w4::json::StartObject << "type" << e.type << "userId"
                      << e.userId << "username" << e.username << "localPath" << e.localPath
                      << "watchFolders" << w4::json::StartObject;
                    for (const auto& [key, pair] : e.watchFolders) {
                        // JSON member names are strings, so the number goes out as decimal text
                        // and parsePairKey() reads it back.
                        w << std::to_string(key);
                        writePair(w, pair);
                    }
                    w << w4::json::EndObject << "syncFolder";
                    // Written for watch folders too, with default values, because readEntry()
                    // requires the member.
                    writePair(w, e.syncFolder);
                    w << w4::json::EndObject;
                }
                w << w4::json::EndObject;
            }
            w << w4::json::EndObject << w4::json::EndObject;
            // Reset in the same lock hold that took the snapshot. A change made while the file is
            // being written sets it again and is picked up by the next save; resetting it after
            // the write would lose that change.
            mChanged = false;
        }
        if (writeJsonFile(directory / STATE_FILE_NAME, w) != JsonFileResult_Success) {
            w4::MutexLock lock(mMutex);
            // The file does not hold the snapshot, so the change counts as unsaved again.
            mChanged = true;
        }
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Sync folder could not be serialized: %s", e.what());
        w4::MutexLock lock(mMutex);
        mChanged = true;
    }
}

// Returns a copy, so the caller can walk it without the lock; later changes do not show in it.
SyncFolderManager::Folders SyncFolderManager::folders() const {
    w4::MutexLock lock(mMutex);
    return mFolders;
}

size_t SyncFolderManager::entryCount() const {
    w4::MutexLock lock(mMutex);
    return countEntries();
}

// True if at least one local user has the path registered. It takes the index lock alone, so it
// does not wait for a registry operation that is not touching the index. The path must match the
// registered text exactly.
bool isSyncFolderPath(const std::string& path) {
    PathIndex& index = pathIndex();
    w4::MutexLock lock(index.mutex);
    return index.paths.count(path) != 0;
}

} // namespace vq

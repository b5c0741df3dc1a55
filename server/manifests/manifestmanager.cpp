/*
 * Keeps manifest records in memory in two maps, one by id and one by owner SID, and mirrors the
 * complete ones that are in use to a state directory. A record is registered as pending, filled
 * later by the queued collection body, and then counted up and down by its users. Every change
 * goes through the shared mutex and leaves a dirty mark; a save turns the marks and the set of
 * kept ids into files. References are not stored, so after init the users of a loaded manifest
 * must acquire it again before the next save, which otherwise leaves it out of the index and
 * removes its file.
 */
#include "server/manifests/manifestmanager.h"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "arch/clock.h"
#include "arch/file.h"
#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/manifests/manifestformats.h"
#include "server/users/permission.h"

namespace fs = boost::filesystem;

namespace vq {

namespace {

// Tests the pointer first, so a null user counts as not logged on. The public methods that take a
// user and look up records call this before they dereference it.
bool isLoggedOn(const User::Ptr& user) { return user && user->isAuthed(); }

bool directoryExists(const fs::path& path) {
    struct stat st;
    return w4::statPath(path.string(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Puts the thread's identity back when the body ends, however it ends.
class ImpersonationScope {
public:
    explicit ImpersonationScope(User& user) : mUser(user) {}
    // Also runs when impersonate() itself failed, because the scope is built before that call. A
    // destructor has no way to report the result, so it is dropped.
    ~ImpersonationScope() { (void)mUser.revertImpersonation(); }
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;

private:
    // Only a reference: the user must outlive the scope.
    User& mUser;
};

} // namespace

// Two empty SIDs compare as equal, so all records without a known owner share one range at the
// front and the SID's own operator is not asked about empty values.
bool ManifestManager::SidLess::operator()(const w4::WinSID& a, const w4::WinSID& b) const {
    if (a.empty() || b.empty())
        return a.empty() && !b.empty();
    return a < b;
}

ManifestManager::ManifestManager(u64 instanceValue) : mInstanceValue(instanceValue) {}

ManifestManager::~ManifestManager() = default;

// checkAccess answers with this same text when it refuses, so a caller cannot tell a manifest of
// someone else from one that does not exist.
Response ManifestManager::notFoundResponse(const std::string& id) {
    return Response("Could not access manifest '" + id + "': Manifest not found.",
                    ErrorType_ManifestNotFound);
}

// The first two characters of the id name a subdirectory: an id starting "3f07" goes to
// "3f/3f07....json". It builds on mDirectory, which init must set before load or save use this.
fs::path ManifestManager::fileListPath(const std::string& id) const {
    return mDirectory / id.substr(0, 2) / (id + ".json");
}

// The flag alone could not tell save about a change made while it was writing. If save noted count
// 4 and this raises it to 5 meanwhile, save sees the difference and leaves the record dirty.
void ManifestManager::markDirty(ManifestRecord& record) {
    record.dirty = 1;
    ++record.changeCount;
}

// ---- start-up ----

Response ManifestManager::init(const std::string& stateDirectory) {
    // mDirectory stays empty here, which is what save tests to know that nothing is to be written.
    if (stateDirectory.empty())
        return Response();
    mDirectory = fs::path(stateDirectory) / MANIFESTS_DIRECTORY;
    const u32 result = load(mDirectory);
    // A missing index is an ordinary first start and is not logged as an error.
    if (result != JsonFileResult_Success && result != JsonFileResult_NotFound)
        QV_LOG_ERROR("Failed to load manifests: %s", jsonFileResultText(result));
    if (mUnreadableStateAtStart.load()) {
        // The index went aside: what did load is written under its name again at once.
        mIndexMustBeWritten = true;
        (void)save();
    }
    return Response();
}

// Both flags are set before the file is touched, so the protection against removal holds even when
// keeping the file aside fails.
bool ManifestManager::keepAside(const fs::path& path, const std::string& why) {
    mUnreadableStateAtStart.store(true);
    mKeepUnreferenced.store(true);
    return keepStateFileAside(path, why);
}

// Replaces the contents of both maps with what the index names. mSavedIds is changed here without
// mSaveMutex, so no save may run at the same time.
u32 ManifestManager::load(const fs::path& directory) {
    const fs::path indexPath = directory / INDEX_FILE;
    bool entryLost = false;
    u32 result = JsonFileResult_Success;
    try {
        (void)w4::createPrivateDirectory(directory.string());
        if (!directoryExists(directory))
            return JsonFileResult_NotFound;

        w4::JsonReader reader(true);
        result = readJsonFile(indexPath, reader);
        if (result == JsonFileResult_NotFound)
            return result;
        if (result != JsonFileResult_Success) {
            (void)keepAside(indexPath, jsonFileResultText(result));
            return result;
        }
        const w4::JsonNode& root = reader.root();
        const w4::JsonNode* list = root.isMapping() ? root.find("manifests") : nullptr;
        if (!list || !list->isSequence()) {
            (void)keepAside(indexPath, "no \"manifests\" list");
            return JsonFileResult_Incomplete;
        }

        {
            // The lock is taken only for this and for each insertion, because the file lists are
            // read from disk in between.
            w4::MutexLock lock(mMutex);
            mRecords.clear();
            mOwners.clear();
        }
        mSavedIds.clear();
        for (const w4::JsonNode* item : list->items()) {
            // One entry that does not read costs only its own manifest.
            RecordPtr record(new ManifestRecord);
            u32 state = 0;
            try {
                (void)item->getRequired("userName", record->ownerName);
                // A missing or unreadable SID is looked up again by the account name.
                const w4::JsonNode* sid = item->find("userId");
                // The tests run in this order so that string() is called only on a scalar node
                // tagged as a string. The result of the name lookup is dropped: the entry loads
                // anyway, and if its SID stays empty only a wrangler can reach it.
                if (!sid || !sid->isScalar() || sid->scalarTag() != w4::JsonNode::String ||
                    !record->ownerSid.fromString(sid->string()))
                    (void)w4::WinSID::fromUserName(record->ownerName, &record->ownerSid);
                if (const w4::JsonNode* session = item->find("tokenSession"))
                    parseSharedTokenSessionId(*session, &record->tokenSession);
                (void)item->getRequired("manifestId", record->manifestId);
                (void)item->get("userData", record->userData);
                (void)item->getRequired("state", state);
                (void)item->getRequired("totalSize", record->totalSize);
                (void)item->getRequired("totalFiles", record->totalFiles);
            } catch (const std::exception& e) {
                QV_LOG_ERROR("Failed to load a manifest entry: %s", e.what());
                entryLost = true;
                continue;
            }
            // Skipped without counting as lost, so an entry in another state does not cause the
            // index to be kept aside.
            if (state != Status_Complete)
                continue;
            record->status = Status_Complete;
            // A new record starts out dirty; this one matches its files, so it need not be written
            // until something changes it.
            record->dirty = 0;
            // Monotonic times mean nothing across runs and are not in the index, so the unused age
            // counts from the load.
            record->lastUse = w4::monotonicMicros();
            if (!loadFileList(*record)) {
                // The id also stays out of mSavedIds, so later saves do not try to remove a file
                // list for it.
                entryLost = true;
                continue;
            }
            record->done.store(Status_Complete, std::memory_order_release);
            w4::MutexLock lock(mMutex);
            // If the index names an id twice, the first entry wins and the later one is dropped.
            if (insertRecord(record))
                mSavedIds.insert(record->manifestId);
        }
    } catch (const std::exception& e) {
        // A text that does not parse.
        (void)keepAside(indexPath, e.what());
        return JsonFileResult_Incomplete;
    }
    // The next save would write the index without what did not load.
    if (entryLost) {
        (void)keepAside(indexPath, "an entry does not load");
        return JsonFileResult_Incomplete;
    }
    return JsonFileResult_Success;
}

// True only when the lists were read and converted. On a failure record.files may be partly
// filled, so the caller must drop the record, as load does.
bool ManifestManager::loadFileList(ManifestRecord& record) {
    const fs::path path = fileListPath(record.manifestId);
    std::string problem;
    try {
        w4::JsonReader reader(true);
        const u32 read = readJsonFile(path, reader);
        if (read == JsonFileResult_Success) {
            readFileLists(reader.root(), record.files);
            return true;
        }
        // Any result other than a missing file goes on to keepAside below, and so does an
        // exception from parsing or from readFileLists.
        problem = jsonFileResultText(read);
        // Gone: the index entry is kept aside with the index, there is nothing else to keep.
        if (read == JsonFileResult_NotFound) {
            QV_LOG_ERROR("Failed to load manifest %s: %s", record.manifestId.c_str(),
                         problem.c_str());
            return false;
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    (void)keepAside(path, problem);
    return false;
}

// ---- records ----

bool ManifestManager::insertRecord(const RecordPtr& record) {
    // The id map decides first: a duplicate id returns before mOwners is touched, so both maps
    // keep naming the same manifests.
    if (!mRecords.emplace(record->manifestId, record).second)
        return false;
    mOwners.emplace(record->ownerSid, OwnerEntry{record->manifestId, record->tokenSession});
    return true;
}

void ManifestManager::removeRecord(const std::string& id) {
    auto it = mRecords.find(id);
    if (it == mRecords.end())
        return;
    // One owner can have many manifests, so the entry is found by its id within the owner's range.
    // This must come before the erase from mRecords, which may free the record that holds the SID.
    auto [begin, end] = mOwners.equal_range(it->second->ownerSid);
    for (auto o = begin; o != end; ++o) {
        if (o->second.manifestId == id) {
            mOwners.erase(o);
            // The erase invalidated the iterator, so the loop must not advance it.
            break;
        }
    }
    mRecords.erase(it);
}

void ManifestManager::acquireRecord(ManifestRecord& record) {
    // Unreferenced, it left the index and its file may be gone: both are written again.
    if (record.references == 0)
        markDirty(record);
    ++record.references;
    record.lastUse = w4::monotonicMicros();
}

// Dereferences the user without a test; callers check isLoggedOn first. The order matters: the
// wrangler permission is tested before any ownership rule.
Response ManifestManager::checkAccess(const User::Ptr& user, const ManifestRecord& record,
                                      u32 mode) const {
    if (user->hasPermission(Permission_Wrangler))
        return Response();
    const w4::WinSID& sid = user->getSid();
    // Unknown owners match nobody: an empty SID on either side is refused before the comparison,
    // so a user without a SID does not gain the records without one.
    if (sid.empty() || record.ownerSid.empty() || sid != record.ownerSid)
        return notFoundResponse(record.manifestId);
    // Access_DownloadToken waives only the session match; the owner SID has already had to match
    // above.
    if (user->isTokenUser() && mode == Access_Normal &&
        !(user->getTokenSessionId() == record.tokenSession))
        return notFoundResponse(record.manifestId);
    return Response();
}

// The record is findable as soon as this returns, before its files are collected. Until the body
// stores `done`, garbageCollect and save pass over it.
Response ManifestManager::createManifest(const User::Ptr& user,
                                         const std::vector<ManifestMaker::SourceMapping>& mappings,
                                         const std::vector<ManifestMaker::SourceEntry>& entries,
                                         u32 symlinkOptions, std::string* manifestId,
                                         u32 manifestFlags, QueuedRequest* queued) {
    if (!isLoggedOn(user))
        return notAuthorizedResponse();
    const u64 sequence = mNextSequence.fetch_add(1);
    RecordPtr record(new ManifestRecord);
    record->ownerName = user->getUserName();
    record->ownerSid = user->getSid();
    record->tokenSession = user->getTokenSessionId();
    record->manifestId = formatObjectId(ObjectType_Manifest, mInstanceValue, sequence);
    record->lastUse = w4::monotonicMicros();
    {
        w4::MutexLock lock(mMutex);
        // The id may already belong to a manifest loaded from disk; that one is kept and the
        // request fails.
        if (!insertRecord(record))
            return Response("Failed to create manifest.", ErrorType_OperationFailed);
    }
    if (manifestId)
        *manifestId = record->manifestId;
    if (queued) {
        queued->requestData = RequestData<void>::create();
        // Everything is captured by value because the handler runs after the caller's arguments
        // may be gone. The record pointer also lets the collection finish if the manifest is
        // deleted meanwhile.
        queued->handler = [user, record, mappings, entries, symlinkOptions, manifestFlags]() {
            return collectFiles(user, record, mappings, entries, symlinkOptions, manifestFlags);
        };
    }
    return Response();
}

// Static and without the store's lock: it works on the record alone, so slow file access does not
// block other manifests.
RequestHandlerResult ManifestManager::collectFiles(
    const User::Ptr& user, const RecordPtr& record,
    const std::vector<ManifestMaker::SourceMapping>& mappings,
    const std::vector<ManifestMaker::SourceEntry>& entries, u32 symlinkOptions,
    u32 manifestFlags) {
    // The status and text are written before the release store, so a reader that sees `done` as 2
    // also sees the message.
    auto fail = [&record](const std::string& text) {
        record->status = Status_Error;
        record->errorMessage = text;
        record->done.store(Status_Error, std::memory_order_release);
        return RequestHandlerResult(text, ErrorType_OperationFailed);
    };
    // Must precede impersonate(), so that every return below, including the failures, gives the
    // thread its identity back.
    ImpersonationScope scope(*user);
    if (!user->impersonate())
        return fail("Could not impersonate user.");
    if (mappings.empty() && entries.empty())
        return fail("No files provided.");
    std::string error;
    if (!ManifestMaker::collectFiles(record->files, mappings, *user, symlinkOptions,
                                     manifestFlags, &error))
        return fail(error);
    if (!ManifestMaker::addExplicitEntries(record->files, entries, *user, &error))
        return fail(error);
    u64 size = 0;
    u64 files = 0;
    // Both lists count towards the totals: lists of 3 and 2 entries give totalFiles 5, and
    // totalSize is the sum of their five sizes.
    for (const auto& list : record->files.lists) {
        for (const ManifestMaker::SourceEntry& e : list)
            size += e.size;
        files += list.size();
    }
    record->totalSize = size;
    record->totalFiles = files;
    record->status = Status_Complete;
    // Publishes the files and totals, so it must come after the assignments above; from here on
    // the files are treated as fixed, and save relies on that.
    record->done.store(Status_Complete, std::memory_order_release);
    return RequestHandlerResult();
}

// Success does not mean that the collection is over: a pending or failed record is returned too,
// so the caller must look at doneState() before using its files.
Response ManifestManager::getManifest(const User::Ptr& user, const std::string& id,
                                      RecordPtr& out, u32 mode, bool acquire) {
    if (!isLoggedOn(user))
        return notAuthorizedResponse();
    // From here on a refusal leaves `out` null; the not-authorised return above leaves it as it
    // was passed in.
    out.reset();
    w4::MutexLock lock(mMutex);
    auto it = mRecords.find(id);
    if (it == mRecords.end())
        return notFoundResponse(id);
    Response access = checkAccess(user, *it->second, mode);
    if (!access.success)
        return access;
    out = it->second;
    // Done under the same lock as the lookup, so the manifest cannot be collected or deleted
    // between being found and being referenced.
    if (acquire)
        acquireRecord(*it->second);
    return Response();
}

// Checks no user: whoever calls this must already have settled that the manifest may be used.
Response ManifestManager::acquireManifest(const std::string& id) {
    w4::MutexLock lock(mMutex);
    auto it = mRecords.find(id);
    if (it == mRecords.end())
        return notFoundResponse(id);
    acquireRecord(*it->second);
    return Response();
}

Response ManifestManager::releaseManifest(const std::string& id) {
    w4::MutexLock lock(mMutex);
    auto it = mRecords.find(id);
    if (it == mRecords.end())
        return notFoundResponse(id);
    ManifestRecord& record = *it->second;
    // The test keeps an extra release from wrapping the unsigned count from 0 to 4294967295, which
    // would make the manifest look in use.
    if (record.references > 0) {
        --record.references;
        // The age that garbageCollect measures starts again at each release, so a manifest is not
        // collected just because it was acquired long ago.
        record.lastUse = w4::monotonicMicros();
        if (record.references == 0)
            markDirty(record);
    }
    return Response();
}

// References do not prevent a deletion. Those who hold the record can go on reading it, but a
// later release by id gets the not-found answer. The file list stays on disk until the next save.
Response ManifestManager::deleteManifest(const User::Ptr& user, const std::string& id) {
    if (!isLoggedOn(user))
        return notAuthorizedResponse();
    // Declared before the lock because locals are destroyed in reverse order; a large file list is
    // then freed without blocking the store.
    RecordPtr dropped;
    w4::MutexLock lock(mMutex);
    auto it = mRecords.find(id);
    if (it == mRecords.end())
        return notFoundResponse(id);
    Response access = checkAccess(user, *it->second, Access_Normal);
    if (!access.success)
        return access;
    // Released after the lock: the last reference may be this one.
    dropped = it->second;
    removeRecord(id);
    return Response();
}

Response ManifestManager::listManifestIds(const User::Ptr& user, std::vector<std::string>& ids) {
    if (!isLoggedOn(user))
        return notAuthorizedResponse();
    w4::MutexLock lock(mMutex);
    if (user->hasPermission(Permission_Wrangler)) {
        // Includes pending and failed manifests, grouped by owner SID and not sorted by id.
        for (const auto& [sid, entry] : mOwners)
            ids.push_back(entry.manifestId);
        return Response();
    }
    // No SID owns nothing: the access rule refuses every manifest to such a user.
    if (user->getSid().empty())
        return Response();
    auto [begin, end] = mOwners.equal_range(user->getSid());
    for (auto it = begin; it != end; ++it) {
        // The same session rule as checkAccess in mode Access_Normal; the two must change
        // together, or the list would show ids that getManifest then refuses. The session is
        // copied into OwnerEntry so that no record lookup is needed.
        if (user->isTokenUser() && !(it->second.tokenSession == user->getTokenSessionId()))
            continue;
        ids.push_back(it->second.manifestId);
    }
    return Response();
}

Response ManifestManager::updateUserData(const User::Ptr& user, const std::string& id,
                                         const std::string& key, const std::string& value,
                                         RecordPtr& out) {
    if (!isLoggedOn(user))
        return notAuthorizedResponse();
    w4::MutexLock lock(mMutex);
    auto it = mRecords.find(id);
    if (it == mRecords.end())
        return notFoundResponse(id);
    Response access = checkAccess(user, *it->second, Access_Normal);
    if (!access.success)
        return access;
    // Adds the key or overwrites its value. Other threads may change the map once the lock is
    // gone, so callers should read it through copyUserData and not through `out`.
    it->second->userData[key] = value;
    markDirty(*it->second);
    out = it->second;
    return Response();
}

Response ManifestManager::deleteUserData(const User::Ptr& user, const std::string& id,
                                         const std::string& key, RecordPtr& out) {
    if (!isLoggedOn(user))
        return notAuthorizedResponse();
    w4::MutexLock lock(mMutex);
    auto it = mRecords.find(id);
    if (it == mRecords.end())
        return notFoundResponse(id);
    Response access = checkAccess(user, *it->second, Access_Normal);
    if (!access.success)
        return access;
    // A key that is not there is no error; the record is marked dirty all the same.
    it->second->userData.erase(key);
    markDirty(*it->second);
    out = it->second;
    return Response();
}

std::map<std::string, std::string> ManifestManager::copyUserData(const ManifestRecord& record) {
    w4::MutexLock lock(mMutex);
    // The returned copy is complete before the lock is released. The record is not looked up, so
    // this also works for one the store has dropped.
    return record.userData;
}

// Changes only memory; the files of what is removed go at the next save, which finds their ids
// missing from the new index.
bool ManifestManager::garbageCollect(u32 maxAgeSeconds, bool force) {
    // A state file that did not read may name any of them.
    if (mKeepUnreferenced.load())
        return false;
    const u64 now = w4::monotonicMicros();
    // Widened before multiplying: in 32 bits the product would overflow from 4295 seconds on.
    const u64 maxAge = u64(maxAgeSeconds) * 1000000;
    // Holds the records until the function returns, so they are freed outside the lock.
    std::vector<RecordPtr> collected;
    {
        w4::MutexLock lock(mMutex);
        for (const auto& [id, record] : mRecords) {
            // A failed collection has `done` 2 and may go; only 0, still collecting, is passed
            // over here.
            if (record->doneState() == 0 || record->references != 0)
                continue;
            if (force || now - record->lastUse > maxAge)
                collected.push_back(record);
        }
        // A second loop, because removing from mRecords while iterating over it would invalidate
        // the iterator.
        for (const RecordPtr& record : collected)
            removeRecord(record->manifestId);
    }
    return !collected.empty();
}

// ---- persistence ----

bool ManifestManager::save() {
    w4::MutexLock saving(mSaveMutex);
    if (mDirectory.empty())
        return true;
    try {
        struct Dirty {
            RecordPtr record;
            u32 changeCount;
        };
        std::vector<Dirty> dirty;
        std::set<std::string> written;
        w4::json::Writer index;
        {
            w4::MutexLock lock(mMutex);
            index << w4::json::StartObject << "manifests" << w4::json::StartArray;
            // Read once, so that one index applies the same rule to all records even if the flag
            // is set meanwhile.
            const bool keepUnreferenced = mKeepUnreferenced.load();
            for (const auto& [id, record] : mRecords) {
                if ((record->references == 0 && !keepUnreferenced) ||
                    record->doneState() != Status_Complete)
                    continue;
                // Keeps the change count as it is in this snapshot, for the comparison at the end.
                if (record->dirty)
                    dirty.push_back({record, record->changeCount});
                index << w4::json::StartObject;
                index << "userName" << record->ownerName;
                index << "userId" << record->ownerSid;
                index << "tokenSession";
                formatSharedTokenSessionId(index, record->tokenSession);
                index << "manifestId" << id;
                index << "userData" << record->userData;
                index << "state" << record->status;
                index << "totalSize" << record->totalSize;
                index << "totalFiles" << record->totalFiles;
                index << w4::json::EndObject;
                written.insert(id);
            }
            index << w4::json::EndArray << w4::json::EndObject;
        }
        // A dropped manifest leaves no dirty record behind, so the id sets are compared as well:
        // with {A, B} saved and {A} now, the index is written again and B's file removed.
        if (dirty.empty() && written == mSavedIds && !mIndexMustBeWritten)
            return true;

        // A complete record's files no longer change, so they are written without the lock.
        for (const Dirty& d : dirty) {
            const std::string& id = d.record->manifestId;
            (void)w4::createPrivateDirectory((mDirectory / id.substr(0, 2)).string());
            w4::json::Writer lists;
            writeFileLists(lists, d.record->files);
            if (writeJsonFile(fileListPath(id), lists) != JsonFileResult_Success)
                return false;
        }
        if (writeJsonFile(mDirectory / INDEX_FILE, index) != JsonFileResult_Success)
            return false;
        mIndexMustBeWritten = false;
        // Old files go only after the new index is in place. Stopping in between leaves a file
        // that nothing names, whereas the other order could leave an index entry without its file.
        for (const std::string& id : mSavedIds) {
            if (written.count(id))
                continue;
            boost::system::error_code ec;
            // The error-code overload does not throw, so a file that is already gone or cannot be
            // removed does not fail the save.
            fs::remove(fileListPath(id), ec);
        }
        mSavedIds = std::move(written);
        w4::MutexLock lock(mMutex);
        for (const Dirty& d : dirty) {
            // Equal counts mean that nothing changed since the snapshot. If it held 4 and an
            // update made it 5 during the writes, the record stays dirty for the next save.
            if (d.record->changeCount == d.changeCount)
                d.record->dirty = 0;
        }
        return true;
    } catch (const std::exception&) {
        // The dirty marks are cleared only at the very end, so records not written before the
        // exception are tried again.
        return false;
    }
}

SharedTokenManager::ManifestCallback ManifestManager::tokenAcquireCallback() {
    // Captures the bare `this`, so the manager must outlive whoever holds the callback; the same
    // goes for the release callback. A token that names an unknown manifest is passed over
    // silently.
    return [this](const std::string& id) { (void)acquireManifest(id); };
}

SharedTokenManager::ManifestCallback ManifestManager::tokenReleaseCallback() {
    return [this](const std::string& id) {
        if (!id.empty())
            (void)releaseManifest(id);
    };
}

} // namespace vq

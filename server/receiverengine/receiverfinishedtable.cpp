/*
 * Keeps finished transfer records in a map and mirrors them to one JSON file each. Restore fills
 * the map from disk without setting mChanged; add, purge and removeDeleted change only memory and
 * set it, and save then writes the records out and deletes the files of those that left. A
 * departing record passes through noteRemoved, which queues the files for that deletion. Restore
 * must therefore run before the first save that should know of files under other names, and clear
 * belongs after the last save.
 */
#include "server/receiverengine/receiverfinishedtable.h"

#include <mutex>

#include <boost/filesystem.hpp>

#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/net/id.h"
#include "server/receiverengine/receivertransferrecord.h"

namespace vq {

namespace fs = boost::filesystem;

namespace {

constexpr const char* RestoreFailed = "Receiver transfer could not be restored: ";

// An empty result is the sign for "no directory" that restore and save test. Joining an empty path
// with the subdirectory would give a relative path in the working directory instead.
boost::filesystem::path directoryOf(const std::string& stateDirectory) {
    if (stateDirectory.empty())
        return {};
    return fs::path(stateDirectory) / ReceiverFinishedTable::DIRECTORY;
}

} // namespace

ReceiverFinishedTable::ReceiverFinishedTable(const std::string& stateDirectory)
    : mDirectory(directoryOf(stateDirectory)) {}

// A bad file does not end the loop: its problem goes into result and the next file is read, so the
// returned message is that of the last bad file. An exception outside the inner try, such as one
// from the directory iterator, ends the restore early, with the records read so far still in the
// map.
Response ReceiverFinishedTable::restore(u32 port) {
    Response result;
    if (mDirectory.empty())
        return result;
    boost::system::error_code ec;
    if (!fs::exists(mDirectory, ec))
        return result;
    try {
        for (fs::directory_iterator it(mDirectory), end; it != end; ++it) {
            const fs::path& file = it->path();
            // Leftovers of an interrupted save are the writer's to clear, not records; a file
            // kept aside at an earlier start is not one either.
            if (file.extension() == ".tmp" || isKeptAsideStateFile(file))
                continue;
            w4::JsonReader reader(true);
            TransferInfo info;
            std::string problem;
            try {
                // The checks run in order: the file must read, the root must be a mapping, the
                // record must parse, and its id must be an object id. The last one matters because
                // save later builds a file name from that id.
                const u32 read = readJsonFile(file, reader);
                if (read != JsonFileResult_Success)
                    problem = jsonFileResultText(read);
                else if (!reader.root().isMapping() || !readTransferInfo(reader.root(), &info) ||
                         !isObjectIdText(info.transferId))
                    problem = "invalid file format";
            } catch (const std::exception& e) {
                problem = e.what();
            }
            if (!problem.empty()) {
                result = Response(std::string(RestoreFailed) + problem, ErrorType_OperationFailed);
                mUnreadableStateAtStart = true;
                // A save of a record with the same id would replace it.
                (void)keepStateFileAside(file, problem);
                continue;
            }
            std::unique_lock lock(mLock);
            // Noted even when the emplace below finds the id taken. With "A.json" and "copy.json"
            // both holding id A, one record is kept, but "copy.json" is still remembered and is
            // deleted when A leaves.
            if (file.filename() != info.transferId + ".json")
                mOtherFiles[info.transferId].insert(file);
            // The key is copied before the value is moved from, since a pair builds its first
            // member before its second.
            mRecords.emplace(info.transferId, std::move(info));
        }
    } catch (const std::exception& e) {
        return Response(e.what(), ErrorType_FileSystemError);
    }
    if (!result.success)
        QV_LOG_ERROR("[%u] One or more receiver transfers could not be restored: %s",
                     unsigned(port), result.message.c_str());
    return result;
}

bool ReceiverFinishedTable::save(u32 port) {
    if (mDirectory.empty())
        return true;
    {
        // The shared lock is enough to skip an unchanged table. It is released before the
        // exclusive one is taken, so a change made in between is simply part of this save.
        std::shared_lock lock(mLock);
        if (!mChanged)
            return true;
    }
    std::string failure;
    try {
        fs::create_directories(mDirectory);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    {
        std::unique_lock lock(mLock);
        // Without the directory no write or deletion is tried, and the pending sets stay as they
        // are for the next save.
        if (failure.empty()) {
            // A record that fails to write does not stop the others; failure ends up holding the
            // text of the last error.
            for (const auto& [id, info] : mRecords) {
                w4::json::Writer writer;
                writeTransferInfo(writer, info);
                const u32 written = writeJsonFile(mDirectory / (id + ".json"), writer);
                if (written != JsonFileResult_Success)
                    failure = jsonFileResultText(written);
            }
            // A record that left must not come back at the next start.
            for (auto it = mRemoved.begin(); it != mRemoved.end();) {
                boost::system::error_code ec;
                // An id that is in the table again keeps its file, which the loop above has just
                // written; only its pending removal is dropped.
                if (mRecords.count(*it) == 0) {
                    // A file that does not exist is no error here: remove returns false and leaves
                    // ec clear. A record that was added and purged between two saves passes this
                    // way.
                    fs::remove(mDirectory / (*it + ".json"), ec);
                    if (ec) {
                        failure = ec.message();
                        ++it;
                        continue;
                    }
                }
                it = mRemoved.erase(it);
            }
            for (auto it = mFilesToDelete.begin(); it != mFilesToDelete.end();) {
                boost::system::error_code ec;
                fs::remove(*it, ec);
                if (ec) {
                    failure = ec.message();
                    ++it;
                    continue;
                }
                it = mFilesToDelete.erase(it);
            }
        }
        // Set under the same exclusive lock as the writes, so no add or removal can fall between
        // them and have its flag wiped.
        mChanged = !failure.empty();
    }
    if (!failure.empty()) {
        QV_LOG_ERROR("[%u] One or more receiver transfers could not be serialized: %s",
                     unsigned(port), failure.c_str());
        return false;
    }
    return true;
}

bool ReceiverFinishedTable::purge(u32 seconds, u64 nowWallMicros) {
    // Widened before multiplying: in 32 bits the product would overflow from 4295 seconds on. With
    // 60 seconds the limit is 60000000 microseconds, and a record exactly that old stays, since
    // the comparison is strict.
    const u64 limit = u64(seconds) * 1000000;
    std::unique_lock lock(mLock);
    for (auto it = mRecords.begin(); it != mRecords.end();) {
        const u64 end = it->second.endTime;
        // An end ahead of now (the clock went back) is no age at all.
        if (end <= nowWallMicros && nowWallMicros - end > limit) {
            // Must come before the erase, because the id passed by reference is the key inside the
            // map node.
            noteRemoved(it->first);
            it = mRecords.erase(it);
            continue;
        }
        ++it;
    }
    return mChanged;
}

bool ReceiverFinishedTable::add(const TransferInfo& info) {
    if (!isObjectIdText(info.transferId))
        return false;
    std::unique_lock lock(mLock);
    if (!mRecords.emplace(info.transferId, info).second)
        return false;
    // The id may have left since the last save; its file is to be rewritten now, not deleted.
    mRemoved.erase(info.transferId);
    mChanged = true;
    return true;
}

bool ReceiverFinishedTable::removeDeleted(const std::string& transferId,
                                          const std::string& sourceAddr) {
    std::unique_lock lock(mLock);
    auto it = mRecords.find(transferId);
    if (it == mRecords.end() || it->second.sourceAddr != sourceAddr)
        return false;
    mRecords.erase(it);
    noteRemoved(transferId);
    return true;
}

// Moves the files with other names from mOtherFiles to mFilesToDelete, so they outlive the
// record's entry until a save has deleted them. The "<id>.json" file needs no path here, as save
// derives it from the id.
void ReceiverFinishedTable::noteRemoved(const std::string& transferId) {
    mRemoved.insert(transferId);
    auto other = mOtherFiles.find(transferId);
    if (other != mOtherFiles.end()) {
        mFilesToDelete.insert(other->second.begin(), other->second.end());
        mOtherFiles.erase(other);
    }
    mChanged = true;
}

// Pending deletions are dropped too, so the file of a record that left after the last save stays
// on disk and a later restore would read it again.
void ReceiverFinishedTable::clear() {
    std::unique_lock lock(mLock);
    mRecords.clear();
    mRemoved.clear();
    mOtherFiles.clear();
    mFilesToDelete.clear();
    mChanged = false;
}

// The lock is held during the visits, so visit must not call back into this table: locking a
// shared_mutex again from the thread that holds it is undefined.
void ReceiverFinishedTable::forEach(const std::function<void(const TransferInfo&)>& visit) const {
    std::shared_lock lock(mLock);
    for (const auto& [id, info] : mRecords)
        visit(info);
}

size_t ReceiverFinishedTable::size() const {
    std::shared_lock lock(mLock);
    return mRecords.size();
}

bool ReceiverFinishedTable::contains(const std::string& transferId) const {
    std::shared_lock lock(mLock);
    return mRecords.count(transferId) != 0;
}

bool ReceiverFinishedTable::changed() const {
    std::shared_lock lock(mLock);
    return mChanged;
}

} // namespace vq

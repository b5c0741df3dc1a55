#include "server/receiver/pathlocks.h"

#include <exception>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "arch/log.h"

namespace fs = boost::filesystem;

namespace vq {

FileLockTable::~FileLockTable() {
    w4::MutexLock held(mLock);
    // An entry left behind has a user that outlives the table: its lock dies under it.
    QV_CHECK(mLocks.empty());
}

w4::Mutex& FileLockTable::get(const std::string& key) {
    w4::MutexLock held(mLock);
    std::unique_ptr<PathLock>& entry = mLocks[key];
    if (!entry)
        entry = std::make_unique<PathLock>();
    ++entry->users;
    return entry->lock;
}

void FileLockTable::release(const std::string& key) {
    w4::MutexLock held(mLock);
    auto it = mLocks.find(key);
    QV_CHECK_MSG(it != mLocks.end(), "No path lock for '%s'.", key.c_str());
    if (it == mLocks.end())
        return;
    if (--it->second->users == 0)
        mLocks.erase(it);
}

size_t FileLockTable::size() const {
    w4::MutexLock held(mLock);
    return mLocks.size();
}

u32 FileLockTable::users(const std::string& key) const {
    w4::MutexLock held(mLock);
    auto it = mLocks.find(key);
    return it == mLocks.end() ? 0 : it->second->users;
}

ScopedPathLock::ScopedPathLock(FileLockTable* table, const std::string& key)
    : mTable(table), mKey(table ? key : std::string()) {  // no copy for a lock not taken
    if (mTable)
        mHeld.emplace(mTable->get(mKey));
}

ScopedPathLock::~ScopedPathLock() {
    if (!mTable)
        return;
    // The entry's lock first: the release may destroy it.
    mHeld.reset();
    mTable->release(mKey);
}

StreamStatus createDirectoryTree(const fs::path& path) {
    if (path.empty())
        return StreamStatus();
    try {
        boost::system::error_code ec;
        fs::create_directories(path, ec);
        boost::system::error_code statusEc;
        const bool isDirectory = fs::is_directory(path, statusEc);
        if (isDirectory)
            return StreamStatus();
        if (ec || statusEc)
            return StreamStatus(StreamError_IoError,
                                "Failed to create directory: " + (ec ? ec : statusEc).message());
    } catch (const std::exception&) {
        // Only an allocation can throw here; the answer stays a status.
    }
    return StreamStatus(StreamError_IoError, "Failed to create directory");
}

} // namespace vq
